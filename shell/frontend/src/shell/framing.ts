// Whether the page is shown inside a frame whose page is of another origin.
// The front end never starts there: such a page could lay it over its own
// buttons or drive it with a crafted address.
export function framedByAnotherOrigin(view: Window = window): boolean {
  try {
    let current: Window = view;
    while (current !== current.parent) {
      current = current.parent;
      if (current.location.origin !== view.location.origin) return true;
    }
    return false;
  } catch {
    // A parent of another origin cannot be read at all.
    return true;
  }
}
