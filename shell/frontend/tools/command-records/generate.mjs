// Writes the TypeScript types of the shell's records from its exported
// command table: every record and enumeration with its fields, the reply and
// the JSON arguments of each command and the payload of each event.
//   node tools/command-records/generate.mjs <command-table.json> <out.ts>
// The file is rewritten only when its text changes. Records that a reply or an
// event carries are typed as the shell writes them; records that only
// arguments read, as the shell reads them.
import { readFileSync, writeFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { pathToFileURL } from 'node:url';

const IDENTIFIER = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const INTEGER = /^[iu](8|16|32|64)$/;

/** The element kind of `list<X>`, or undefined. */
function listOf(kind) {
  const m = /^list<(.*)>$/.exec(kind);
  return m ? m[1] : undefined;
}

/** The TypeScript type of a record-layer kind. */
export function typeOf(kind, table) {
  const element = listOf(kind);
  if (element !== undefined) {
    const inner = typeOf(element, table);
    return /^[A-Za-z0-9_]+$/.test(inner) ? `${inner}[]` : `Array<${inner}>`;
  }
  switch (kind) {
    case 'null':
      return 'null';
    case 'text':
      return 'string';
    case 'bool':
      return 'boolean';
    case 'f64':
      return 'number';
    case 'json':
      return 'unknown';
    case 'map':
      return 'Record<string, unknown>';
    default:
      break;
  }
  if (INTEGER.test(kind)) return 'number';
  if (kind in table.enums || kind in table.records) return kind;
  throw new Error(`the command table knows no kind ${kind}`);
}

/** The records reachable from `kinds`, through their fields and lists. */
function reachable(kinds, table) {
  const seen = new Set();
  const visit = (kind) => {
    const element = listOf(kind);
    if (element !== undefined) return visit(element);
    if (!(kind in table.records) || seen.has(kind)) return;
    seen.add(kind);
    for (const f of table.records[kind].fields) visit(f.kind);
  };
  kinds.forEach(visit);
  return seen;
}

const key = (k) => (IDENTIFIER.test(k) ? k : JSON.stringify(k));

// A field as the shell writes it: optional values are left out ("omit") or
// written as null; every other field is always there.
function writtenField(f, table) {
  const type = typeOf(f.kind, table);
  if (!f.nullable) return `${key(f.key)}: ${type};`;
  return f.written === 'omit' ? `${key(f.key)}?: ${type};` : `${key(f.key)}: ${type} | null;`;
}

// A field as the shell reads it: optional values may be absent or null, and
// defaulted ones absent.
function readField(f, table) {
  const type = typeOf(f.kind, table);
  if (f.nullable) return `${key(f.key)}?: ${type} | null;`;
  if (f.presence === 'default') return `${key(f.key)}?: ${type};`;
  return `${key(f.key)}: ${type};`;
}

// The object of a command's JSON arguments: an optional one may be absent or
// null; a command without any takes an empty object.
function argumentsOf(command, table) {
  const json = (command.args ?? []).filter((a) => a.from === 'json');
  if (json.length === 0) return 'Record<string, never>';
  const fields = json.map((a) =>
    a.optional ? `${key(a.key)}?: ${typeOf(a.kind, table)} | null;` : `${key(a.key)}: ${typeOf(a.kind, table)};`,
  );
  return `{ ${fields.join(' ')} }`;
}

/** The generated module's text for `table`. */
export function generate(table) {
  const written = reachable(
    [...Object.values(table.commands).map((c) => c.reply), ...Object.values(table.events).map((e) => e.payload)],
    table,
  );
  const out = [
    '// Generated from the shell\'s command table by tools/command-records/generate.mjs at build time.',
    '// Do not edit: change the records in shell/records (C++) and rebuild.',
    '',
  ];
  for (const name of [...Object.keys(table.enums), ...Object.keys(table.records)]) {
    if (!IDENTIFIER.test(name)) throw new Error(`the record or enumeration name ${name} is not a TypeScript name`);
  }
  for (const [name, values] of Object.entries(table.enums)) {
    out.push(`export type ${name} = ${values.map((v) => JSON.stringify(v)).join(' | ')};`);
  }
  out.push('');
  for (const [name, record] of Object.entries(table.records)) {
    const asWritten = written.has(name);
    out.push(`/** ${asWritten ? 'As the shell writes it.' : 'As the shell reads it.'} */`);
    out.push(`export interface ${name} {`);
    for (const f of record.fields) out.push(`  ${asWritten ? writtenField(f, table) : readField(f, table)}`);
    out.push('}', '');
  }
  out.push('/** The reply of each command. */', 'export interface CommandReplies {');
  for (const [name, command] of Object.entries(table.commands)) out.push(`  ${key(name)}: ${typeOf(command.reply, table)};`);
  out.push('}', '', '/** The JSON arguments of each command, by key, as the dispatcher takes them. */', 'export interface CommandArguments {');
  for (const [name, command] of Object.entries(table.commands)) out.push(`  ${key(name)}: ${argumentsOf(command, table)};`);
  out.push('}', '', '/** The payload of each event the shell sends. */', 'export interface EventPayloads {');
  for (const [name, event] of Object.entries(table.events)) out.push(`  ${key(name)}: ${typeOf(event.payload, table)};`);
  out.push('}', '');
  return out.join('\n');
}

function main(argv) {
  if (argv.length !== 2) {
    console.error('usage: generate.mjs <command-table.json> <out.ts>');
    return 2;
  }
  const [tablePath, outPath] = argv;
  const text = generate(JSON.parse(readFileSync(tablePath, 'utf8')));
  if (existsSync(outPath) && readFileSync(outPath, 'utf8') === text) return 0;
  mkdirSync(dirname(outPath), { recursive: true });
  writeFileSync(outPath, text);
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(String(error instanceof Error ? error.message : error));
    process.exitCode = 1;
  }
}
