import { describe, expect, it } from 'vitest';
import { buildEntry } from './file-log';
import { sanitize, sanitizeDetails, summarizeControl, summarizeElement, summarizeRoute } from './sanitize';

function nested(levels: number): Record<string, unknown> {
  let value: Record<string, unknown> = { leaf: 'end' };
  for (let i = levels - 1; i > 0; i--) value = { [`l${i}`]: value };
  return value;
}

describe('sanitize', () => {
  it.each([
    ['a key with token in any case', { AccessToken: 't', refreshTOKEN: 'r' }, { AccessToken: '[redacted]', refreshTOKEN: '[redacted]' }],
    ['username is kept, account_id is redacted', { username: 'kim', account_id: '7' }, { username: 'kim', account_id: '[redacted]' }],
    ['password, sign, cookie and session keys', { pwd: 1, signature: 2, Cookie: 3, sessionKey: 4, city: 'x' }, { pwd: '[redacted]', signature: '[redacted]', Cookie: '[redacted]', sessionKey: '[redacted]', city: 'x' }],
    ['texts collapsed and cut to 500', { t: `  a \n\t b ${'x'.repeat(600)}` }, { t: `a b ${'x'.repeat(496)}` }],
    ['big integers, symbols and functions as text', { b: 12n, s: Symbol('k'), f: function named() {}, a: () => 1 }, { b: '12', s: 'Symbol(k)', f: '[function named]', a: '[function a]' }],
    ['null and absent values stay', { n: null, u: undefined }, { n: null, u: undefined }],
  ])('%s', (_, input, expected) => {
    expect(sanitize(input)).toEqual(expected);
  });

  it('logs [max-depth] from the fifth level of a 6-deep object on', () => {
    expect(sanitize(nested(6))).toEqual({ l1: { l2: { l3: { l4: '[max-depth]' } } } });
  });

  it('marks a value that contains itself, but not a sibling shared twice', () => {
    const self: Record<string, unknown> = { name: 'loop' };
    self.me = self;
    const list: unknown[] = [1];
    list.push(list);
    expect(sanitize({ self, list })).toEqual({ self: { name: 'loop', me: '[circular]' }, list: [1, '[circular]'] });
    const shared = { v: 1 };
    expect(sanitize({ a: shared, b: shared, c: [shared, shared] })).toEqual({ a: { v: 1 }, b: { v: 1 }, c: [{ v: 1 }, { v: 1 }] });
  });

  it('keeps 20 items of a list and 40 keys of an object', () => {
    const wide = Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`k${i}`, i]));
    expect(sanitize(Array.from({ length: 30 }, (_, i) => i))).toHaveLength(20);
    expect(Object.keys(sanitize(wide) as object)).toEqual(Object.keys(wide).slice(0, 40));
  });

  it('turns an error into its name, cut message and stack', () => {
    const error = new TypeError('m'.repeat(700));
    error.stack = 's'.repeat(3000);
    expect(sanitize(error)).toEqual({ name: 'TypeError', message: 'm'.repeat(500), stack: 's'.repeat(2000) });
    const bare = new Error('x');
    bare.stack = undefined;
    expect(sanitize(bare)).toMatchObject({ stack: '' });
  });

  it('wraps details that are not a plain object as {value}', () => {
    expect(sanitizeDetails('text')).toEqual({ value: 'text' });
    expect(sanitizeDetails([1, 2])).toEqual({ value: [1, 2] });
    expect(sanitizeDetails(undefined)).toBeUndefined();
  });
});

describe('element, control and route summaries', () => {
  it('summarises the nearest button with its text, classes and attributes', () => {
    document.body.innerHTML = `<button id="go" class="a b c d e f g h i" data-testid="go-btn" title="${'t'.repeat(200)}"><span>  开始 \n 游戏 </span></button>`;
    const span = document.querySelector('span')!;
    expect(summarizeElement(span)).toEqual({
      tag: 'button',
      class: 'a b c d e f g h',
      text: '开始 游戏',
      attributes: { id: 'go', 'data-testid': 'go-btn', title: 't'.repeat(120) },
    });
  });

  it('never logs what a control holds', () => {
    document.body.innerHTML = `
      <input id="pw" type="password" value="hunter2">
      <input id="nick" type="text" value="kim">
      <input id="phone_no" type="text" value="13800000000">
      <input id="agree" type="checkbox" checked>
      <textarea id="note">abc</textarea>
      <select id="pick" multiple><option selected>1</option><option selected>2</option><option>3</option></select>`;
    const byId = (id: string) => document.getElementById(id)!;
    expect(summarizeControl(byId('pw'))).toEqual({ type: 'password' });
    expect(summarizeControl(byId('nick'))).toEqual({ type: 'text', value_length: 3 });
    expect(summarizeControl(byId('phone_no'))).toEqual({ type: 'text' });
    expect(summarizeControl(byId('agree'))).toEqual({ type: 'checkbox', checked: true, value_length: 2 });
    expect(summarizeControl(byId('note'))).toEqual({ type: 'textarea', value_length: 3 });
    expect(summarizeControl(byId('pick'))).toEqual({ type: 'select', selected_count: 2 });
    const summary = JSON.stringify(summarizeElement(byId('pw')));
    expect(summary).not.toContain('hunter2');
    expect(summary).not.toContain('text');
  });

  it('redacts the value of a sensitive query key in standard query encoding', () => {
    expect(summarizeRoute({ pathname: '/login/qr', search: '?token=abc&provider=we%20chat', hash: '#x' })).toEqual({
      pathname: '/login/qr',
      search: '?token=%5Bredacted%5D&provider=we+chat',
      hash: '#x',
    });
    expect(summarizeRoute({ pathname: '/', search: '', hash: '' }).search).toBe('');
  });
});

describe('cuts by characters', () => {
  // A character outside the basic plane is two UTF-16 units; a cut between them would leave half of
  // the pair, which the shell refuses together with the whole entry.
  const EMOJI = '😀';
  const EXT_B = '𠀀';
  const error = (message: string, stack: string, name = 'Error') => Object.assign(new Error(message), { name, stack });
  const element = (html: string) => {
    document.body.innerHTML = html;
    return summarizeElement(document.body.firstElementChild!);
  };

  it.each<[string, () => unknown, unknown]>([
    ['an entry message at 2000', () => buildEntry('info', 'c', `${'m'.repeat(1999)}${EMOJI}${EMOJI}`).message, `${'m'.repeat(1999)}${EMOJI}`],
    ['a detail text at 500', () => sanitize({ t: `${'x'.repeat(499)}${EXT_B}tail` }), { t: `${'x'.repeat(499)}${EXT_B}` }],
    ['a text of 500 characters in 1000 units, whole', () => sanitize(EMOJI.repeat(500)), EMOJI.repeat(500)],
    ['an error message at 500', () => (sanitize(error(`${'m'.repeat(499)}${EMOJI}!`, '')) as { message: string }).message, `${'m'.repeat(499)}${EMOJI}`],
    ['an error stack at 2000', () => (sanitize(error('m', `${'s'.repeat(1999)}${EXT_B}${EXT_B}`)) as { stack: string }).stack, `${'s'.repeat(1999)}${EXT_B}`],
    ['an element text at 120', () => element(`<button>${'b'.repeat(119)}${EMOJI}${EMOJI}</button>`).text, `${'b'.repeat(119)}${EMOJI}`],
    ['an element attribute at 120', () => (element(`<button title="${'t'.repeat(119)}${EXT_B}z">x</button>`).attributes as Record<string, string>).title, `${'t'.repeat(119)}${EXT_B}`],
    ['a lone surrogate of the page\'s own text', () => sanitize({ t: 'a\uD83Db', ['k\uDE00']: 'c\uDE00' }), { t: 'a\uFFFDb', ['k\uFFFD']: 'c\uFFFD' }],
  ])('%s', (_name, run, expected) => {
    const value = run();
    expect(value).toEqual(expected);
    // JSON writes a lone surrogate as an escape; a pair as the character itself.
    expect(JSON.stringify(value)).not.toMatch(/\\ud[89a-f]/i);
  });
});
