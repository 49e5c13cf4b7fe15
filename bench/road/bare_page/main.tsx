// The bare window's page: React renders the markup of the shell's home view
// (kept in the document's template) as React elements, so that the bare
// window runs React over a page of the same size, as the shell's page does.
import { createElement, StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';

// "a: b; c-d: e" as React's style object ({ a: 'b', cD: 'e' }); custom properties stay as they are.
function styleObject(text: string): Record<string, string> {
  const style: Record<string, string> = {};
  for (const part of text.split(';')) {
    const colon = part.indexOf(':');
    if (colon < 0) continue;
    const name = part.slice(0, colon).trim();
    const value = part.slice(colon + 1).trim();
    if (!name) continue;
    style[name.startsWith('--') ? name : name.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase())] = value;
  }
  return style;
}

const RENAMED: Record<string, string> = { class: 'className', for: 'htmlFor', tabindex: 'tabIndex', readonly: 'readOnly' };

function toReact(node: Node, key: number): ReactNode {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const element = node as Element;
  const props: Record<string, unknown> = { key };
  for (const attribute of Array.from(element.attributes)) {
    if (attribute.name === 'style') props.style = styleObject(attribute.value);
    else if (attribute.name === 'value' || attribute.name === 'checked') props[attribute.name === 'value' ? 'defaultValue' : 'defaultChecked'] = attribute.value;
    else props[RENAMED[attribute.name] ?? attribute.name] = attribute.value;
  }
  const children = Array.from(element.childNodes).map(toReact);
  return children.length ? createElement(element.localName, props, ...children) : createElement(element.localName, props);
}

const markup = document.getElementById('vornw-bare-markup') as HTMLTemplateElement | null;
const nodes = markup ? Array.from(markup.content.childNodes) : [];
createRoot(document.getElementById('vornw-bare-root')!).render(<StrictMode>{nodes.map(toReact)}</StrictMode>);
