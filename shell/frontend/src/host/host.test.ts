import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeHostOptions } from '../../test/fake-host/fake-host';
import { installFakeHost as install, removeFakeHost } from '../../test/fake-host/install';
import { HOST_MISSING, currentWindowLabel, invoke, isDesktopHost, type VornwHost } from './core';
import { listen } from './event';
import { getCurrentWindow, windowByLabel } from './window';

afterEach(removeFakeHost);

describe('core', () => {
  it('resolves with the reply and sends the arguments as given', async () => {
    const fake = install({ handlers: { runtime_process_get: (args) => ({ game_id: (args.request as { game_id: string }).game_id, status: 'idle' }) } });
    await expect(invoke('runtime_process_get', { request: { game_id: '82' } })).resolves.toEqual({ game_id: '82', status: 'idle' });
    expect(fake.calls).toEqual([{ name: 'runtime_process_get', args: { request: { game_id: '82' } }, windowLabel: 'main' }]);
    expect(fake.violations).toEqual([]);
  });

  it.each([
    ['the command error text', { rejections: { delivery_task_list: 'Delivery 状态锁已损坏。' } }, 'delivery_task_list', { request: null }, 'Delivery 状态锁已损坏。'],
    ['an unknown name', {}, 'Delivery_task_list', {}, 'Command Delivery_task_list not found'],
    ['a command the window may not invoke', {}, 'sns_login_pipe', { token: 't' }, 'Command sns_login_pipe not allowed by ACL'],
    ['a missing argument', {}, 'runtime_process_get', {}, 'invalid args `request` for command `runtime_process_get`: command runtime_process_get missing required key request'],
  ])('passes on the host rejection unchanged: %s', async (_, options, name, args, text) => {
    install(options as FakeHostOptions);
    // Names and arguments the shell refuses, which the types would not let through.
    const untyped = invoke as (name: string, args?: unknown) => Promise<unknown>;
    await expect(untyped(name, args)).rejects.toBe(text);
  });

  it('turns a host that throws instead of rejecting into a rejection', async () => {
    window.__VORNW_HOST__ = {
      windowLabel: 'main',
      invoke: () => {
        throw 'broken bridge';
      },
    } as unknown as VornwHost;
    await expect(invoke('sdk_pebble_status')).rejects.toBe('broken bridge');
  });

  it('knows when it runs outside the desktop host', async () => {
    expect(isDesktopHost()).toBe(false);
    expect(currentWindowLabel()).toBeUndefined();
    await expect(invoke('source_config_get')).rejects.toBe(HOST_MISSING);
    await expect(listen('sns-login-pipe', () => undefined)).rejects.toBe(HOST_MISSING);
    expect(() => getCurrentWindow()).toThrow();
    install({ windowLabel: 'sns-login-qq' });
    expect(isDesktopHost()).toBe(true);
    expect(currentWindowLabel()).toBe('sns-login-qq');
  });
});

describe('event', () => {
  it('delivers payloads in order until the listener is removed', async () => {
    const fake = install();
    const seen: unknown[] = [];
    const unlisten = await listen('delivery:task_progress', (_, e) => seen.push([e.event, e.windowLabel, (e.payload as unknown as { n: number }).n]));
    await fake.emit('delivery:task_progress', { n: 1 });
    await fake.emit('delivery:task_progress', { n: 2 });
    await unlisten();
    await unlisten();
    await fake.emit('delivery:task_progress', { n: 3 });
    expect(seen).toEqual([
      ['delivery:task_progress', 'main', 1],
      ['delivery:task_progress', 'main', 2],
    ]);
    expect(fake.listenerCount('delivery:task_progress')).toBe(0);
  });

  it('keeps a throwing listener from breaking the others', async () => {
    const fake = install();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: string[] = [];
    await listen('sns-login-msg', () => {
      throw new Error('boom');
    });
    await listen('sns-login-msg', (payload) => seen.push(payload));
    await fake.emit('sns-login-msg', '登录失败');
    expect(seen).toEqual(['登录失败']);
    expect(error).toHaveBeenCalledOnce();
    expect(fake.violations).toEqual([]);
  });

  it('rejects with the host text where listening is not granted', async () => {
    install({ windowLabel: 'assist-register' });
    await expect(listen('assist-register-pipe', () => undefined)).rejects.toBe('Command event|listen not allowed by ACL');
  });
});

describe('window', () => {
  it('acts on the calling window without a label and on others by label', async () => {
    const fake = install({ otherWindows: ['sns-login-qq'] });
    const main = getCurrentWindow();
    expect(main.label).toBe('main');
    await main.show();
    await main.setAlwaysOnTop(true);
    await main.setFocus();
    await main.setSize(1440, 952);
    await windowByLabel('sns-login-qq').close();
    expect(fake.calls.map((c) => [c.name, c.args])).toEqual([
      ['window|show', {}],
      ['window|set_always_on_top', { value: true }],
      ['window|set_focus', {}],
      ['window|set_size', { width: 1440, height: 952 }],
      ['window|close', { label: 'sns-login-qq' }],
    ]);
    expect(fake.windows.main).toMatchObject({ visible: true, alwaysOnTop: true, focused: true, width: 1440, height: 952 });
    expect(fake.windows['sns-login-qq'].closed).toBe(true);
    expect(fake.violations).toEqual([]);
  });

  it('passes on the refusal of an operation the window is not granted', async () => {
    install();
    await expect(getCurrentWindow().maximize()).rejects.toBe('Command window|maximize not allowed by ACL');
  });

  it('hears close requests of its own window only', async () => {
    const fake = install();
    const seen: string[] = [];
    const unlisten = await getCurrentWindow().onCloseRequested((e) => seen.push(e.label));
    await fake.emit('vornw://close-requested', { label: 'assist-1' });
    await fake.emit('vornw://close-requested', { label: 'main' });
    await unlisten();
    await fake.emit('vornw://close-requested', { label: 'main' });
    expect(seen).toEqual(['main']);
  });
});
