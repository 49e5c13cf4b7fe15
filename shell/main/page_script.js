// Installed into every frame of the main window at document start: the
// interaction guard and the external-link hook. Each part runs once per frame.
(function () {
  'use strict';
  var w = window;
  var EDITABLE = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';

  function elementOf(target) {
    var node = target;
    if (node && node.nodeType !== 1) node = node.parentElement || null;
    return node && node.closest ? node : null;
  }
  function isEditable(target) {
    var element = elementOf(target);
    return !!(element && element.closest(EDITABLE));
  }
  function cancel(event) {
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
  }

  if (!w.__vornwInteractionGuardInstalled) {
    w.__vornwInteractionGuardInstalled = true;

    var isBlockedShortcut = function (event) {
      var key = String(event.key || '').toLowerCase();
      var mod = event.ctrlKey || event.metaKey;
      if (key === 'contextmenu' || key === 'apps') return true;
      if (/^f[0-9]{1,2}$/.test(key)) return true;
      if (mod && event.shiftKey && ['i', 'j', 'c', 'k'].indexOf(key) >= 0) return true;
      if (mod && ['u', 's', 'p', 'r', '0', '+', '-', '='].indexOf(key) >= 0) return true;
      if (mod && key === 'a' && !isEditable(event.target)) return true;
      if (event.altKey && (key === 'arrowleft' || key === 'arrowright')) return true;
      return false;
    };

    document.addEventListener('contextmenu', cancel, true);
    document.addEventListener('selectstart', function (event) {
      if (!isEditable(event.target)) cancel(event);
    }, true);
    document.addEventListener('dragstart', cancel, true);
    w.addEventListener('keydown', function (event) {
      if (isBlockedShortcut(event)) cancel(event);
    }, true);

    var addStyle = function () {
      if (document.getElementById('__vornwInteractionGuardStyle')) return;
      var style = document.createElement('style');
      style.id = '__vornwInteractionGuardStyle';
      style.textContent =
        '* { -webkit-user-select: none !important; user-select: none !important;' +
        ' -webkit-user-drag: none !important; }\n' +
        'input, textarea, select, [contenteditable]:not([contenteditable="false"]),' +
        ' [contenteditable]:not([contenteditable="false"]) * {' +
        ' -webkit-user-select: text !important; user-select: text !important; }';
      (document.head || document.documentElement).appendChild(style);
    };
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', addStyle, { once: true });
    } else {
      addStyle();
    }
  }

  if (!w.__vornwExternalLinkHookInstalled) {
    w.__vornwExternalLinkHookInstalled = true;
    var TYPE = 'vornw:open-external-url';
    var isTop = (function () {
      try { return w.top === w; } catch (error) { return false; }
    })();

    // The host's command bridge, when this frame may use it: the top frame, or
    // a frame of the top frame's origin. A cross-origin frame hands its links
    // to the top frame instead.
    var commandBridge = function () {
      var host = w.__VORNW_HOST__;
      if (!host || typeof host.invoke !== 'function') return null;
      if (!isTop) {
        try {
          if (w.top.location.origin !== w.location.origin) return null;
        } catch (error) {
          return null;
        }
      }
      return host;
    };

    var openLocally = function (url) {
      var host = commandBridge();
      if (!host) return false;
      try {
        Promise.resolve(host.invoke('shell_open_external_url', { url: String(url) })).catch(function (error) {
          console.warn('[vornw-external-link] open failed:', error);
        });
        return true;
      } catch (error) {
        console.warn('[vornw-external-link] invoke threw:', error);
        return false;
      }
    };

    var openExternal = function (url) {
      if (openLocally(url)) return true;
      if (isTop) return false;
      try {
        w.top.postMessage({ type: TYPE, url: String(url) }, '*');
        return true;
      } catch (error) {
        return false;
      }
    };

    // Origins whose frames may hand links to the top frame: those a row of the
    // window "main" grants shell_open_external_url ("scheme://host", the host
    // possibly "*." and a domain for its sub-domains). Filled in by the shell.
    var LINK_ORIGINS = /*LINK_ORIGINS*/[];
    var originAllowed = function (origin) {
      var at = String(origin).indexOf('://');
      if (at <= 0) return false;
      var scheme = origin.slice(0, at);
      // The host without its port, as the permission check compares hosts.
      var authority = origin.slice(at + 3);
      var host = authority.charAt(0) === '[' ? authority.slice(0, authority.indexOf(']') + 1)
                                             : authority.split(':')[0];
      for (var i = 0; i < LINK_ORIGINS.length; i++) {
        var pattern = LINK_ORIGINS[i];
        var p = pattern.indexOf('://');
        if (pattern.slice(0, p) !== scheme) continue;
        var ph = pattern.slice(p + 3);
        if (ph.indexOf('*.') === 0) {
          var domain = ph.slice(1);
          if (host.length > domain.length && host.slice(-domain.length) === domain) return true;
        } else if (host === ph) {
          return true;
        }
      }
      return false;
    };
    var isWebLink = function (url) {
      try {
        var protocol = new URL(url).protocol;
        return protocol === 'http:' || protocol === 'https:';
      } catch (error) {
        return false;
      }
    };

    var installBridge = function () {
      if (w.__vornwExternalLinkBridgeInstalled) return;
      w.__vornwExternalLinkBridgeInstalled = true;
      w.addEventListener('message', function (event) {
        var data = event.data;
        if (!data || data.type !== TYPE || typeof data.url !== 'string') return;
        if (!originAllowed(event.origin) || !isWebLink(data.url)) {
          console.warn('[vornw-external-link] dropped a link posted by ' + String(event.origin));
          return;
        }
        openLocally(data.url);
      });
    };
    try {
      if (w.top === w) installBridge();
    } catch (error) {
      installBridge();
    }

    document.addEventListener('click', function (event) {
      var element = elementOf(event.target);
      var anchor = element ? element.closest('a[href]') : null;
      if (!anchor) return;
      var raw = String(anchor.getAttribute('href') || '').trim();
      if (!raw || raw.charAt(0) === '#' || /^(javascript|mailto|tel):/i.test(raw)) return;
      var absolute;
      try { absolute = new URL(raw, w.location.href); } catch (error) { return; }
      if (absolute.protocol !== 'http:' && absolute.protocol !== 'https:') return;
      cancel(event);
      openExternal(absolute.href);
    }, true);

    var originalOpen = w.open;
    w.open = function (url, target, features) {
      if (url !== undefined && url !== null && String(url) !== '') {
        var address = String(url);
        try { address = new URL(address, w.location.href).href; } catch (error) { /* as given */ }
        if (openExternal(address)) return null;
      }
      return originalOpen.call(w, url, target, features);
    };
  }
})();
