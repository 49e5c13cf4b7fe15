// @vitest-environment node
// The record types generated from the command table: each record as the shell
// writes it (replies, events) or reads it (arguments only).
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import table from '@vornw/command-table';
import { COMMAND_RECORDS } from '../../command-table.config';
import { generate } from './generate.mjs';

const small = {
  commands: {
    task_get: { reply: 'Task', args: [{ key: 'app', from: 'app' }, { key: 'request', from: 'json', kind: 'Query', optional: false }] },
    task_list: { reply: 'list<Task>', args: [{ key: 'request', from: 'json', kind: 'Query', optional: true }, { key: 'deepScan', from: 'json', kind: 'bool', optional: true }] },
    nothing: { reply: 'null' },
    id_get: { reply: 'text' },
  },
  events: { 'task:changed': { payload: 'Task' }, 'any:thing': { payload: 'json' } },
  enums: { Status: ['queued', 'done'] },
  records: {
    Task: {
      fields: [
        { key: 'id', kind: 'text', presence: 'required' },
        { key: 'status', kind: 'Status', presence: 'required' },
        { key: 'size', kind: 'u64', presence: 'optional', nullable: true, written: 'omit' },
        { key: 'path', kind: 'text', presence: 'optional', nullable: true, written: 'null' },
        { key: 'error', kind: 'Failure', presence: 'optional', nullable: true, written: 'omit' },
        { key: 'tags', kind: 'list<text>', presence: 'default' },
      ],
    },
    Failure: { fields: [{ key: 'details', kind: 'json', presence: 'required' }, { key: 'extra', kind: 'map', presence: 'required' }] },
    Query: {
      fields: [
        { key: 'game-id', kind: 'text', presence: 'required' },
        { key: 'statuses', kind: 'list<Status>', presence: 'optional', nullable: true, written: 'null' },
        { key: 'deep', kind: 'bool', presence: 'default' },
      ],
    },
  },
};

describe('generated record types', () => {
  const text = generate(small) as string;

  it('types a written record as the writer writes it', () => {
    expect(text).toContain('export type Status = "queued" | "done";');
    expect(text).toContain(
      ['export interface Task {', '  id: string;', '  status: Status;', '  size?: number;', '  path: string | null;', '  error?: Failure;', '  tags: string[];', '}'].join('\n'),
    );
    expect(text).toContain(['export interface Failure {', '  details: unknown;', '  extra: Record<string, unknown>;', '}'].join('\n'));
  });

  it('types a record that only arguments read as the reader takes it', () => {
    expect(text).toContain(['export interface Query {', '  "game-id": string;', '  statuses?: Status[] | null;', '  deep?: boolean;', '}'].join('\n'));
  });

  it('maps every command to its reply and every event to its payload', () => {
    expect(text).toContain(['export interface CommandReplies {', '  task_get: Task;', '  task_list: Task[];', '  nothing: null;', '  id_get: string;', '}'].join('\n'));
    expect(text).toContain(['export interface EventPayloads {', '  "task:changed": Task;', '  "any:thing": unknown;', '}'].join('\n'));
  });

  it('maps every command to its JSON arguments, leaving out what the shell supplies', () => {
    expect(text).toContain(
      [
        'export interface CommandArguments {',
        '  task_get: { request: Query; };',
        '  task_list: { request?: Query | null; deepScan?: boolean | null; };',
        '  nothing: Record<string, never>;',
        '  id_get: Record<string, never>;',
        '}',
      ].join('\n'),
    );
  });

  it('refuses a kind the table does not know', () => {
    expect(() => generate({ ...small, commands: { x: { reply: 'Missing' } } })).toThrow('the command table knows no kind Missing');
  });

  it('is what the build generated from the shell\'s table', () => {
    expect(readFileSync(COMMAND_RECORDS, 'utf8')).toBe(generate(table));
  });
});
