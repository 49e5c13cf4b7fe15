// The geometry faults of a page as it is laid out now: controls wider than
// their box or sticking out of the box around them, button labels that wrap,
// anything outside the viewport, a text or control of the dock's progress
// area that is cut or runs into the dock's other parts, a notice drawn over a
// text or a badge of the page, and a text drawn smaller than 12 px once the
// window's zoom has scaled it. Plain JavaScript, evaluated in the page.
function layoutFaults(zoom = 1) {
  const faults = [];
  const width = window.innerWidth;
  const height = window.innerHeight;
  const describe = (el) => {
    const classes = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    const text = (el.textContent ?? '').replace(/\s+/g, ' ').trim().slice(0, 24);
    return `${el.tagName.toLowerCase()}${classes}${text ? ` "${text}"` : ''}`;
  };
  const shown = (el) => {
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  // An ancestor that clips or scrolls its content: what lies outside it is not drawn, or is scrolled to.
  const clipper = (el) => {
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') return up;
    }
    return null;
  };
  // An ancestor that draws a box: a background or a border.
  const framedBox = (el) => {
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      const style = getComputedStyle(up);
      const painted = style.backgroundColor !== 'rgba(0, 0, 0, 0)' || style.backgroundImage !== 'none' || parseFloat(style.borderLeftWidth) > 0;
      if (painted && style.position !== 'fixed') return up;
      if (style.position === 'fixed') return null;
    }
    return null;
  };
  const inside = (box, outer) =>
    box.left >= outer.left - 1 && box.right <= outer.right + 1 && box.top >= outer.top - 1 && box.bottom <= outer.bottom + 1;
  // The lines a text takes: the distinct tops of its rectangles.
  const lines = (el) => {
    let count = 0;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent?.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const tops = [];
      for (const rect of range.getClientRects()) {
        if (rect.width > 0 && !tops.some((top) => Math.abs(top - rect.top) < rect.height / 2)) tops.push(rect.top);
      }
      count = Math.max(count, tops.length);
    }
    return count;
  };
  const viewport = new DOMRect(0, 0, width, height);
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  const seen = new Set();
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || el.closest('[aria-hidden="true"]')) continue;
    const hasText = [...el.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent?.trim());
    const control = el.matches('button, a[href], input, select, textarea, [role="menuitem"], [role="tab"]');
    if (!hasText && !control && !el.matches('[role="dialog"], [role="alertdialog"], [role="progressbar"], iframe, img')) continue;
    if (hasText) {
      const drawnPx = parseFloat(getComputedStyle(el).fontSize) * zoom;
      if (drawnPx < 11.95) faults.push(`${describe(el)} is drawn at ${Math.round(drawnPx * 10) / 10} px`);
    }
    const box = el.getBoundingClientRect();
    const clip = clipper(el);
    const bounds = clip ? clip.getBoundingClientRect() : viewport;
    if (!inside(box, viewport) && (!clip || inside(bounds, viewport))) {
      if (!clip && ![...seen].some((outer) => outer.contains(el))) {
        faults.push(`${describe(el)} lies outside the viewport`);
        seen.add(el);
      }
    }
    if (!control) continue;
    if (el.scrollWidth > el.clientWidth + 1 && !el.matches('input, textarea, select')) faults.push(`${describe(el)} is wider than its box`);
    const frame = framedBox(el);
    if (frame && !inside(box, frame.getBoundingClientRect())) faults.push(`${describe(el)} sticks out of ${describe(frame).split(' ')[0]}`);
    if (el.matches('button, [role="menuitem"], [role="tab"]') && lines(el) > 1) faults.push(`${describe(el)} wraps its label`);
  }
  // The dock's progress area: each of its texts and controls is drawn whole
  // (its box does not cut it) inside the area's own column of the dock, clear
  // of the game's name, the server box, the settings button and the primary
  // button beside it.
  const dock = document.querySelector('.launcher-dock');
  const progress = dock?.querySelector('.launcher-dock-progress');
  if (dock && progress && shown(dock)) {
    const column = progress.getBoundingClientRect();
    const dockBox = dock.getBoundingClientRect();
    const neighbours = [...dock.querySelectorAll('.launcher-dock-game, .launcher-dock-server, .launcher-dock-settings, .launcher-dock-primary')].filter(shown);
    const flagged = new Set();
    const flag = (el, fault) => {
      const line = `${describe(el)} ${fault}`;
      if (!flagged.has(line)) faults.push(line);
      flagged.add(line);
    };
    const place = (el, rect) => {
      if (!inside(rect, column) || !inside(rect, dockBox)) flag(el, 'leaves the dock\'s progress area');
      for (const other of neighbours) if (overlap(rect, other.getBoundingClientRect())) flag(el, `runs into ${describe(other)}`);
    };
    if (dock.scrollHeight > dock.clientHeight + 1) flag(dock, 'is too short for its content');
    for (const el of [progress, ...progress.querySelectorAll('*')]) {
      if (!shown(el)) continue;
      if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) flag(el, 'is cut by its box');
      if (el.matches('button, [role="progressbar"]')) place(el, el.getBoundingClientRect());
    }
    const texts = document.createTreeWalker(progress, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      if (!node.textContent?.trim() || !shown(node.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) if (rect.width > 0) place(node.parentElement, rect);
    }
  }
  // A notice must not hide what the page shows: no text of the page and no
  // badge (a pill) may lie under one, where that text is drawn at all (inside
  // the box that clips it).
  const visibleRect = (rect, el) => {
    let [left, top, right, bottom] = [rect.left, rect.top, rect.right, rect.bottom];
    for (let up = el; up && up !== document.body; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const clip = up.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, clip.left), Math.max(top, clip.top), Math.min(right, clip.right), Math.min(bottom, clip.bottom)];
    }
    return new DOMRect(left, top, Math.max(0, right - left), Math.max(0, bottom - top));
  };
  const notices = [...document.querySelectorAll('.vw-toast')].filter(shown);
  if (notices.length > 0) {
    const covered = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const owner = node.parentElement;
      if (!owner || !node.textContent?.trim() || notices.some((n) => n.contains(owner)) || !shown(owner) || owner.closest('[aria-hidden="true"]')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        const drawn = visibleRect(rect, owner);
        if (drawn.width <= 0 || drawn.height <= 0) continue;
        const notice = notices.find((n) => overlap(n.getBoundingClientRect(), drawn));
        if (notice && !covered.has(owner)) {
          covered.add(owner);
          faults.push(`${describe(notice)} covers ${describe(owner)}`);
        }
      }
    }
    for (const badge of document.querySelectorAll('.vw-pill')) {
      if (!shown(badge) || covered.has(badge)) continue;
      const notice = notices.find((n) => overlap(n.getBoundingClientRect(), visibleRect(badge.getBoundingClientRect(), badge.parentElement)));
      if (notice) faults.push(`${describe(notice)} covers the badge ${describe(badge)}`);
    }
  }
  return faults;
}
