// The shell's reading of a call's JSON payload, for the fake host: the text
// the page's JSON.stringify gives is read the way the host reads it (integers
// and floating-point numbers told apart by their written form, integers of
// any width kept exactly, object keys visited in ascending byte order), and
// command arguments are read by the record layer's rules with its texts.
import table from '@vornw/command-table';

export type JsonValue =
  | { t: 'null' }
  | { t: 'bool'; v: boolean }
  | { t: 'int'; v: bigint }
  | { t: 'float'; v: number }
  | { t: 'string'; v: string }
  | { t: 'array'; v: JsonValue[] }
  | { t: 'object'; v: Map<string, JsonValue> };

interface FieldSpec {
  key: string;
  kind: string;
  presence: 'required' | 'optional' | 'default';
  nullable?: boolean;
}
interface RecordSpec {
  fields: FieldSpec[];
  arrayForm: boolean;
  groupFrom?: number;
}

const RECORDS = table.records as unknown as Record<string, RecordSpec>;
const ENUMS = table.enums as unknown as Record<string, string[]>;

/** Reads JSON text (as JSON.stringify writes it) into a value that keeps the written number forms. */
export function parseJson(text: string): JsonValue {
  let at = 0;
  const space = () => {
    while (at < text.length && ' \t\n\r'.includes(text[at])) at++;
  };
  const value = (): JsonValue => {
    space();
    const c = text[at];
    if (c === '{') {
      at++;
      const v = new Map<string, JsonValue>();
      space();
      if (text[at] === '}') {
        at++;
        return { t: 'object', v };
      }
      for (;;) {
        space();
        const key = value();
        if (key.t !== 'string') throw new Error('key must be a string');
        space();
        at++; // ':'
        v.set(key.v, value());
        space();
        if (text[at++] === '}') return { t: 'object', v };
      }
    }
    if (c === '[') {
      at++;
      const v: JsonValue[] = [];
      space();
      if (text[at] === ']') {
        at++;
        return { t: 'array', v };
      }
      for (;;) {
        v.push(value());
        space();
        if (text[at++] === ']') return { t: 'array', v };
      }
    }
    if (c === '"') {
      const start = at;
      at++;
      while (text[at] !== '"') at += text[at] === '\\' ? 2 : 1;
      at++;
      return { t: 'string', v: JSON.parse(text.slice(start, at)) as string };
    }
    const word = /^(?:true|false|null|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/.exec(text.slice(at))![0];
    at += word.length;
    if (word === 'null') return { t: 'null' };
    if (word === 'true' || word === 'false') return { t: 'bool', v: word === 'true' };
    if (/^-?\d+$/.test(word)) return { t: 'int', v: BigInt(word) };
    return { t: 'float', v: Number(word) };
  };
  return value();
}

/** A JavaScript value as the host receives it; undefined for a value JSON.stringify drops. */
export function fromJs(v: unknown): JsonValue | undefined {
  const text = JSON.stringify(v);
  return text === undefined ? undefined : parseJson(text);
}

/** The record writer's form of a float: shortest round trip, ".0" on whole values, 1e21. */
export function formatF64(x: number): string {
  if (!Number.isFinite(x)) return 'null';
  if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
  const sign = x < 0 ? '-' : '';
  const [mantissa, exponent] = Math.abs(x).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const kk = Number(exponent) + 1;
  const k = kk - digits.length;
  if (k >= 0 && kk <= 16) return `${sign}${digits}${'0'.repeat(k)}.0`;
  if (kk > 0 && kk <= 16) return `${sign}${digits.slice(0, kk)}.${digits.slice(kk)}`;
  if (kk > -5 && kk <= 0) return `${sign}0.${'0'.repeat(-kk)}${digits}`;
  if (digits.length === 1) return `${sign}${digits}e${kk - 1}`;
  return `${sign}${digits[0]}.${digits.slice(1)}e${kk - 1}`;
}

function describeString(s: string): string {
  const body = [...s]
    .map((ch) => {
      if (ch === '"' || ch === '\\') return `\\${ch}`;
      if (ch === '\0') return '\\0';
      if (ch === '\t') return '\\t';
      if (ch === '\n') return '\\n';
      if (ch === '\r') return '\\r';
      const code = ch.codePointAt(0)!;
      if (code < 0x20 || code === 0x7f) return `\\u{${code.toString(16)}}`;
      return ch;
    })
    .join('');
  return `string "${body}"`;
}

/** How the shell names a given value in "invalid type" and "invalid value" texts. */
export function describe(v: JsonValue): string {
  switch (v.t) {
    case 'null':
      return 'null';
    case 'bool':
      return `boolean \`${v.v}\``;
    case 'int':
      return `integer \`${v.v}\``;
    case 'float':
      return `floating point \`${formatF64(v.v)}\``;
    case 'string':
      return describeString(v.v);
    case 'array':
      return 'sequence';
    default:
      return 'map';
  }
}

const invalidType = (v: JsonValue, expected: string) => `invalid type: ${describe(v)}, expected ${expected}`;

const INTEGER_RANGES: Record<string, [bigint, bigint]> = {
  i8: [-(2n ** 7n), 2n ** 7n - 1n],
  i16: [-(2n ** 15n), 2n ** 15n - 1n],
  i32: [-(2n ** 31n), 2n ** 31n - 1n],
  i64: [-(2n ** 63n), 2n ** 63n - 1n],
  u8: [0n, 2n ** 8n - 1n],
  u16: [0n, 2n ** 16n - 1n],
  u32: [0n, 2n ** 32n - 1n],
  u64: [0n, 2n ** 64n - 1n],
};

/** Faults that the host skips silently but that show a fault of the page. */
export interface ReadNotes {
  unknownKeys: string[];
}

// Object keys in ascending order of their UTF-8 bytes, as the host visits them.
function sortedKeys(map: Map<string, JsonValue>): string[] {
  const enc = new TextEncoder();
  return [...map.keys()].sort((a, b) => {
    const x = enc.encode(a);
    const y = enc.encode(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  });
}

function readEnum(name: string, v: JsonValue): string | undefined {
  const names = ENUMS[name];
  const variants = () => {
    const quoted = names.map((n) => `\`${n}\``);
    if (quoted.length === 1) return quoted[0];
    if (quoted.length === 2) return `${quoted[0]} or ${quoted[1]}`;
    return `one of ${quoted.join(', ')}`;
  };
  const find = (text: string) => (names.includes(text) ? undefined : `unknown variant \`${text}\`, expected ${variants()}`);
  if (v.t === 'object') {
    if (v.v.size !== 1) return 'invalid value: map, expected map with a single key';
    const [key, inner] = [...v.v.entries()][0];
    const unknown = find(key);
    if (unknown) return unknown;
    return inner.t === 'null' ? undefined : `invalid type: ${describe(inner)}, expected unit`;
  }
  if (v.t !== 'string') return invalidType(v, 'string or map');
  return find(v.v);
}

function readField(field: FieldSpec, v: JsonValue, notes: ReadNotes, path: string): string | undefined {
  if (field.nullable && v.t === 'null') return undefined;
  return readKind(field.kind, v, notes, path);
}

function readRecord(name: string, v: JsonValue, notes: ReadNotes, path: string): string | undefined {
  const spec = RECORDS[name];
  const n = spec.fields.length;
  if (v.t === 'array' && spec.arrayForm) {
    for (let i = 0; i < n; i++) {
      if (i >= v.v.length) {
        if (spec.fields.slice(i).some((f) => f.presence !== 'default')) {
          return `invalid length ${v.v.length}, expected struct ${name} with ${n} element${n === 1 ? '' : 's'}`;
        }
        return undefined;
      }
      const error = readField(spec.fields[i], v.v[i], notes, `${path}[${i}]`);
      if (error) return error;
    }
    return v.v.length > n ? `invalid length ${v.v.length}, expected fewer elements in array` : undefined;
  }
  if (v.t !== 'object') return invalidType(v, `struct ${name}`);
  const group = spec.groupFrom ?? n;
  const given = new Set<string>();
  const aside: string[] = [];
  for (const key of sortedKeys(v.v)) {
    const field = spec.fields.slice(0, group).find((f) => f.key === key);
    if (!field) {
      aside.push(key);
      continue;
    }
    const error = readField(field, v.v.get(key)!, notes, `${path}.${key}`);
    if (error) return error;
    given.add(key);
  }
  for (const key of aside) {
    const field = spec.fields.slice(group).find((f) => f.key === key);
    if (!field) {
      notes.unknownKeys.push(`${path}.${key}`);
      continue;
    }
    const error = readField(field, v.v.get(key)!, notes, `${path}.${key}`);
    if (error) return error;
    given.add(key);
  }
  for (const f of [...spec.fields.slice(0, group), ...spec.fields.slice(group)]) {
    if (!given.has(f.key) && f.presence === 'required') return `missing field \`${f.key}\``;
  }
  return undefined;
}

/** Reads `v` as the record layer's kind `kind`; the reading's text, or undefined when it fits. */
export function readKind(kind: string, v: JsonValue, notes: ReadNotes = { unknownKeys: [] }, path = ''): string | undefined {
  const list = /^list<(.*)>$/.exec(kind);
  if (list) {
    if (v.t !== 'array') return invalidType(v, 'a sequence');
    for (const [i, item] of v.v.entries()) {
      const error = readKind(list[1], item, notes, `${path}[${i}]`);
      if (error) return error;
    }
    return undefined;
  }
  switch (kind) {
    case 'text':
      return v.t === 'string' ? undefined : invalidType(v, 'a string');
    case 'bool':
      return v.t === 'bool' ? undefined : invalidType(v, 'a boolean');
    case 'f64':
      return v.t === 'int' || v.t === 'float' ? undefined : invalidType(v, 'f64');
    case 'json':
      return undefined;
    case 'map':
      return v.t === 'object' ? undefined : invalidType(v, 'a map');
    default:
      break;
  }
  const range = INTEGER_RANGES[kind];
  if (range) {
    if (v.t !== 'int') return invalidType(v, kind);
    return v.v < range[0] || v.v > range[1] ? `invalid value: ${describe(v)}, expected ${kind}` : undefined;
  }
  if (ENUMS[kind]) return readEnum(kind, v);
  if (RECORDS[kind]) return readRecord(kind, v, notes, path);
  throw new Error(`the command table knows no kind ${kind}`);
}

interface WrittenFieldSpec extends FieldSpec {
  written?: 'omit' | 'null';
}

const typeName = (v: JsonValue) => (v.t === 'int' || v.t === 'float' ? 'number' : v.t);

/**
 * Whether `v` is a value the shell's record writer could have written for the
 * kind `kind`: the first fault found, with its path, or undefined. A record is
 * an object with exactly its fields (an optional one left out, or written as
 * null, as its record says), an enumeration one of its texts.
 */
export function writtenFault(kind: string, v: JsonValue, path = 'reply'): string | undefined {
  const list = /^list<(.*)>$/.exec(kind);
  if (list) {
    if (v.t !== 'array') return `${path} is a ${typeName(v)}, not a list`;
    for (const [i, item] of v.v.entries()) {
      const fault = writtenFault(list[1], item, `${path}[${i}]`);
      if (fault) return fault;
    }
    return undefined;
  }
  const expect = (ok: boolean, what: string) => (ok ? undefined : `${path} is ${describe(v)}, not ${what}`);
  switch (kind) {
    case 'null':
      return expect(v.t === 'null', 'null');
    case 'text':
      return expect(v.t === 'string', 'a text');
    case 'bool':
      return expect(v.t === 'bool', 'a boolean');
    case 'f64':
      return expect(v.t === 'int' || v.t === 'float', 'a number');
    case 'json':
      return undefined;
    case 'map':
      return expect(v.t === 'object', 'a map');
    default:
      break;
  }
  const range = INTEGER_RANGES[kind];
  if (range) return expect(v.t === 'int' && v.v >= range[0] && v.v <= range[1], `an integer of ${kind}`);
  const names = ENUMS[kind];
  if (names) return expect(v.t === 'string' && names.includes(v.v), `one of ${kind} (${names.join(', ')})`);
  const spec = RECORDS[kind];
  if (!spec) throw new Error(`the command table knows no kind ${kind}`);
  if (v.t !== 'object') return `${path} is ${describe(v)}, not a ${kind} object`;
  for (const key of v.v.keys()) {
    if (!spec.fields.some((f) => f.key === key)) return `${path}.${key} is not a field of ${kind}`;
  }
  for (const f of spec.fields as WrittenFieldSpec[]) {
    const value = v.v.get(f.key);
    const at = `${path}.${f.key}`;
    if (value === undefined) {
      if (f.nullable && f.written === 'omit') continue;
      return `${at} is missing: ${kind} always writes it${f.nullable ? ' (null when not given)' : ''}`;
    }
    if (value.t === 'null' && f.nullable) {
      if (f.written === 'omit') return `${at} is null: ${kind} leaves it out when not given`;
      continue;
    }
    const fault = writtenFault(f.kind, value, at);
    if (fault) return fault;
  }
  return undefined;
}
