import { beforeAll, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../../test/fake-host/fake-host';
import { installFileLog, writeFileLog } from './file-log';

type Entry = { level: string; category: string; message: string; details?: Record<string, any> };

let fake: FakeHost;
let slowFirst: ((value?: unknown) => void) | null = null;

const entries = (category?: string) =>
  fake.calls
    .filter((c) => c.name === 'diagnostics_write_log')
    .map((c) => c.args.request as Entry)
    .filter((e) => category === undefined || e.category === category);

beforeAll(async () => {
  fake = createFakeHost({
    handlers: {
      diagnostics_write_log: (args) => {
        if ((args.request as Entry).message === 'slow' && slowFirst === null) {
          return new Promise((resolve) => {
            slowFirst = resolve;
          });
        }
        return null;
      },
    },
  });
  window.__VORNW_HOST__ = fake.host;
  await installFileLog();
});

describe('file log', () => {
  it('starts with its own entry and defines the page-wide writer', () => {
    expect(entries()[0]).toMatchObject({ level: 'info', category: 'platform.bootstrap', message: '前端文件日志已启动。' });
    expect(entries()[0].details).toHaveProperty('user_agent');
    expect(typeof window.__VORNW_FILE_LOG__).toBe('function');
  });

  it('delivers three writes in issue order when the first is slow', async () => {
    const before = entries().length;
    const done = [writeFileLog('info', 'order', 'slow'), writeFileLog('info', 'order', 'second'), writeFileLog('info', 'order', 'third')];
    await vi.waitFor(() => expect(slowFirst).not.toBeNull());
    await new Promise((r) => setTimeout(r, 20));
    expect(entries().length - before).toBe(1);
    slowFirst!();
    await Promise.all(done);
    expect(entries('order').map((e) => e.message)).toEqual(['slow', 'second', 'third']);
  });

  it('keeps going after a write that the shell refused', async () => {
    fake.handle('diagnostics_write_log', () => Promise.reject('日志目录不可写。'));
    await expect(writeFileLog('error', 'refused', 'first')).resolves.toBeUndefined();
    fake.handle('diagnostics_write_log', () => null);
    await writeFileLog('info', 'refused', 'second');
    expect(entries('refused').map((e) => e.message)).toEqual(['first', 'second']);
    // A failed write says nothing on the console, which would only write again.
    expect(entries().filter((e) => e.category.startsWith('console.'))).toEqual([]);
  });

  it('writes one click entry for ten clicks within 100 ms', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      document.body.innerHTML = '<button id="go">开始</button>';
      const button = document.getElementById('go')!;
      for (let i = 0; i < 10; i++) {
        button.click();
        vi.advanceTimersByTime(10);
      }
      vi.advanceTimersByTime(200);
      button.click();
    } finally {
      vi.useRealTimers();
    }
    await writeFileLog('info', 'sync', 'after clicks');
    const clicks = entries('user.click');
    expect(clicks).toHaveLength(2);
    expect(clicks[0]).toMatchObject({ message: '用户点击界面元素。', details: { target: { tag: 'button', text: '开始', attributes: { id: 'go' } } } });
  });

  it('tells the length of a text input but nothing of a password', async () => {
    document.body.innerHTML = '<input id="user" type="text" value="kim"><input id="secret" name="pw" type="password" value="hunter2">';
    for (const id of ['user', 'secret']) document.getElementById(id)!.dispatchEvent(new Event('change', { bubbles: true }));
    await writeFileLog('info', 'sync', 'after changes');
    const changes = entries('user.change');
    expect(changes.map((e) => e.details!.control)).toEqual([{ type: 'text', value_length: 3 }, { type: 'password' }]);
    expect(JSON.stringify(changes)).not.toContain('hunter2');
  });

  it('logs console warnings once, with the console still showing them', async () => {
    console.warn('库存不足', 3, new Error('boom'), { token: 't' });
    await writeFileLog('info', 'sync', 'after warn');
    expect(entries('console.warn')).toEqual([
      { level: 'warning', category: 'console.warn', message: '库存不足 3 boom {"token":"[redacted]"}', details: { args: ['库存不足', 3, expect.objectContaining({ name: 'Error', message: 'boom' }), { token: '[redacted]' }] } },
    ]);
  });

  it('logs history changes with the route, sensitive query values redacted', async () => {
    history.pushState(null, '', '/login/qr?token=abc&provider=wechat');
    history.replaceState(null, '', '/login');
    await writeFileLog('info', 'sync', 'after navigation');
    expect(entries('user.navigation').map((e) => [e.details!.kind, e.details!.route])).toEqual([
      ['pushState', { pathname: '/login/qr', search: '?token=%5Bredacted%5D&provider=wechat', hash: '' }],
      ['replaceState', { pathname: '/login', search: '', hash: '' }],
    ]);
  });
});
