// The script of the login and account child windows: the interaction guard,
// then the family's bridge to the shell. It runs at document start in every
// frame of every document; the flags keep a second run in one document from
// installing anything twice. The shell calls it with the family's settings.
(function (family) {
  var w = window;
  if (w.__vornwInteractionGuardInstalled !== true) {
    w.__vornwInteractionGuardInstalled = true;
    var isEditable = function (target) {
      var el = target && target.nodeType === 1 ? target : target && target.parentElement;
      for (; el; el = el.parentElement) {
        var tag = el.tagName ? el.tagName.toLowerCase() : '';
        if (tag === 'input' || tag === 'textarea' || tag === 'select') return true;
        if (el.hasAttribute && el.hasAttribute('contenteditable') && el.getAttribute('contenteditable') !== 'false') {
          return true;
        }
      }
      return false;
    };
    var cancel = function (event) {
      event.preventDefault();
      event.stopPropagation();
      if (typeof event.stopImmediatePropagation === 'function') event.stopImmediatePropagation();
    };
    var installStyle = function () {
      if (document.getElementById('__vornwInteractionGuardStyle')) return;
      var style = document.createElement('style');
      style.id = '__vornwInteractionGuardStyle';
      var editable = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';
      style.textContent =
        '* { user-select: none !important; -webkit-user-select: none !important; -webkit-user-drag: none !important; }\n' +
        editable + ', ' + editable.split(', ').join(' *, ') + ' * ' +
        '{ user-select: text !important; -webkit-user-select: text !important; }';
      (document.head || document.documentElement).appendChild(style);
    };
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', installStyle, { once: true });
    } else {
      installStyle();
    }
    document.addEventListener('contextmenu', cancel, true);
    document.addEventListener('selectstart', function (event) {
      if (!isEditable(event.target)) cancel(event);
    }, true);
    document.addEventListener('dragstart', cancel, true);
    w.addEventListener('keydown', function (event) {
      var key = String(event.key).toLowerCase();
      var command = event.ctrlKey || event.metaKey;
      if (key === 'contextmenu' || key === 'apps' || /^f\d{1,2}$/.test(key) ||
          (command && event.shiftKey && ['i', 'j', 'c', 'k'].indexOf(key) >= 0) ||
          (command && ['u', 's', 'p', 'r', '0', '+', '-', '='].indexOf(key) >= 0) ||
          (command && key === 'a' && !isEditable(event.target)) ||
          (event.altKey && (key === 'arrowleft' || key === 'arrowright'))) {
        cancel(event);
      }
    }, true);
  }

  if (w[family.flag] === true) return;
  w[family.flag] = true;
  var findHost = function () {
    var candidates = [
      function () { return w; },
      function () { return w.top; },
      function () { return w.parent; },
      function () { return w.opener; }
    ];
    for (var i = 0; i < candidates.length; i++) {
      try {
        var candidate = candidates[i]();
        var host = candidate && candidate.__VORNW_HOST__;
        if (host && typeof host.invoke === 'function') return host;
      } catch (err) {
        // A cross-origin frame: try the next one.
      }
    }
    return null;
  };
  var call = function (command, args) {
    var host = findHost();
    if (!host) {
      console.warn(family.prefix + ' ' + command + ': ' + family.unreachable);
      return;
    }
    var onError = function (err) {
      console.warn(family.prefix + ' invoke ' + command + family.rejected, err);
    };
    try {
      var result = host.invoke(command, args);
      if (result && typeof result.then === 'function') result.then(null, onError);
    } catch (err) {
      onError(err);
    }
  };
  if (family.kind === 'sns') {
    w.sendToken = function (token) { call('sns_login_pipe', { token: String(token) }); };
    w.showMsg = function (msg) { call('sns_login_msg', { msg: String(msg) }); };
  } else {
    w.callback2platform = function (account, password) {
      call('assist_register_pipe', { account: String(account), password: String(password) });
    };
  }
})
