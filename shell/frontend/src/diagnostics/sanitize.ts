// Cutting and cleaning of every value the page writes to the shell's log:
// texts are collapsed and cut, deep or wide values are trimmed, sensitive keys
// are redacted, page elements are summarised and form values never leave.

export const TEXT_LIMIT = 500;
export const MESSAGE_LIMIT = 2000;
export const STACK_LIMIT = 2000;
export const ELEMENT_TEXT_LIMIT = 120;
export const MAX_DEPTH = 4;
export const LIST_LIMIT = 20;
export const KEY_LIMIT = 40;

const SENSITIVE_PARTS = [
  'pass', 'pwd', 'token', 'secret', 'cookie', 'authorization', 'access', 'sig', 'sign',
  'phone', 'mobile', 'userid', 'user_id', 'account', 'juid', 'session',
];

export const REDACTED = '[redacted]';

export function isSensitiveKey(key: string): boolean {
  const lower = key.toLowerCase();
  return SENSITIVE_PARTS.some((part) => lower.includes(part));
}

// A surrogate that is not half of a pair: the shell refuses a call whose
// arguments hold one, so such a unit never leaves the page.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** The first `limit` characters (code points, never half of a pair) of `text`, lone surrogates as U+FFFD. */
export function cut(text: string, limit: number): string {
  const whole = text.replace(LONE_SURROGATE, '\uFFFD');
  // Every code point is at most two units: a text this short has nothing to cut.
  if (whole.length <= limit) return whole;
  let end = 0;
  for (let count = 0; count < limit && end < whole.length; count += 1) {
    end += whole.codePointAt(end)! > 0xffff ? 2 : 1;
  }
  return whole.slice(0, end);
}

export function collapse(text: string, limit: number): string {
  return cut(text.replace(/\s+/g, ' ').trim(), limit);
}

const SUMMARY_SELECTOR = 'button, a, input, select, textarea, [role], [data-testid]';
const SUMMARY_ATTRIBUTES = ['id', 'name', 'type', 'role', 'aria-label', 'title', 'data-testid'];

function isElement(value: unknown): value is Element {
  return typeof Element !== 'undefined' && value instanceof Element;
}

function isFormControl(element: Element): boolean {
  const tag = element.tagName.toLowerCase();
  return tag === 'input' || tag === 'select' || tag === 'textarea';
}

/** The nearest enclosing control-like element of `target`, summarised. */
export function summarizeElement(target: Element): Record<string, unknown> {
  const element = target.closest(SUMMARY_SELECTOR) ?? target;
  const summary: Record<string, unknown> = { tag: element.tagName.toLowerCase() };
  const classes = Array.from(element.classList).slice(0, 8);
  if (classes.length > 0) summary.class = classes.join(' ');
  if (!isFormControl(element)) {
    const text = collapse(element.textContent ?? '', ELEMENT_TEXT_LIMIT);
    if (text) summary.text = text;
  }
  const attributes: Record<string, string> = {};
  for (const name of SUMMARY_ATTRIBUTES) {
    const value = element.getAttribute(name);
    if (value !== null) attributes[name] = cut(value, ELEMENT_TEXT_LIMIT);
  }
  summary.attributes = attributes;
  return summary;
}

/** What a change of a form control may tell: never the value itself. */
export function summarizeControl(target: Element): Record<string, unknown> | undefined {
  const tag = target.tagName.toLowerCase();
  if (tag === 'input') {
    const input = target as HTMLInputElement;
    const type = (input.type || 'text').toLowerCase();
    const control: Record<string, unknown> = { type };
    if (type === 'checkbox' || type === 'radio') control.checked = input.checked;
    const sensitive = type === 'password' || isSensitiveKey(input.name) || isSensitiveKey(input.id);
    if (!sensitive) control.value_length = input.value.length;
    return control;
  }
  if (tag === 'textarea') return { type: 'textarea', value_length: (target as HTMLTextAreaElement).value.length };
  if (tag === 'select') return { type: 'select', selected_count: (target as HTMLSelectElement).selectedOptions.length };
  return undefined;
}

/** The route without the values of sensitive query keys. */
export function summarizeRoute(location: { pathname: string; search: string; hash: string }): Record<string, string> {
  const params = new URLSearchParams(location.search);
  const cleaned = new URLSearchParams();
  for (const [key, value] of params) cleaned.append(key, isSensitiveKey(key) ? REDACTED : value);
  const query = cleaned.toString();
  return { pathname: location.pathname, search: query ? `?${query}` : '', hash: location.hash };
}

function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  return String(value);
}

/** A value cut and cleaned for the log; `ancestors` holds the objects being sanitised higher up. */
export function sanitize(value: unknown, depth = 0, ancestors: Set<object> = new Set()): unknown {
  if (value === null || value === undefined) return value;
  switch (typeof value) {
    case 'string':
      return collapse(value, TEXT_LIMIT);
    case 'number':
    case 'boolean':
      return value;
    case 'bigint':
    case 'symbol':
      return value.toString();
    case 'function':
      return `[function ${value.name || 'anonymous'}]`;
  }
  if (value instanceof Error) {
    return { name: cut(value.name, TEXT_LIMIT), message: cut(value.message, TEXT_LIMIT), stack: cut(value.stack ?? '', STACK_LIMIT) };
  }
  if (isElement(value)) return summarizeElement(value);
  if (depth >= MAX_DEPTH) return '[max-depth]';
  if (Array.isArray(value)) {
    if (ancestors.has(value)) return '[circular]';
    ancestors.add(value);
    const items = value.slice(0, LIST_LIMIT).map((item) => sanitize(item, depth + 1, ancestors));
    ancestors.delete(value);
    return items;
  }
  if (typeof value === 'object') {
    if (ancestors.has(value)) return '[circular]';
    ancestors.add(value);
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value).slice(0, KEY_LIMIT)) {
      out[key.replace(LONE_SURROGATE, '\uFFFD')] = isSensitiveKey(key) ? REDACTED : sanitize(item, depth + 1, ancestors);
    }
    ancestors.delete(value);
    return out;
  }
  return String(value);
}

/** The details of an entry: a sanitised object, a bare value wrapped as {value}. */
export function sanitizeDetails(details: unknown): Record<string, unknown> | undefined {
  if (details === undefined || details === null) return undefined;
  if (typeof details === 'object' && !Array.isArray(details) && Object.getPrototypeOf(details) === Object.prototype) {
    return sanitize(details) as Record<string, unknown>;
  }
  return { value: sanitize(details, 1) };
}

/** One console argument in the log's message. */
export function consoleArgumentText(value: unknown): string {
  if (value instanceof Error) return value.message;
  switch (typeof value) {
    case 'string':
      return value;
    case 'number':
    case 'boolean':
    case 'bigint':
      return String(value);
  }
  try {
    return JSON.stringify(sanitize(value)) ?? String(value);
  } catch {
    return errorText(value);
  }
}
