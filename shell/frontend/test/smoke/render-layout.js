// The geometry faults of a page as it is laid out now: controls wider than
// their box or sticking out of the box around them, button labels that wrap,
// and anything outside the viewport. Plain JavaScript, evaluated in the page.
function layoutFaults() {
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
  const seen = new Set();
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || el.closest('[aria-hidden="true"]')) continue;
    const hasText = [...el.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent?.trim());
    const control = el.matches('button, a[href], input, select, textarea, [role="menuitem"], [role="tab"]');
    if (!hasText && !control && !el.matches('[role="dialog"], [role="alertdialog"], [role="progressbar"], iframe, img')) continue;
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
  return faults;
}
