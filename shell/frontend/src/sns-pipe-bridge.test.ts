import { describe, expect, it, vi } from 'vitest';
import { createFakeHost } from '../test/fake-host/fake-host';
import {
  SNS_PIPE_PAGE_EVENT,
  installAssistRegisterRelay,
  installSnsLoginRelays,
  normalizeRegistration,
  normalizeSignInPayload,
  takePendingRegistration,
  takePendingTicket,
} from './sns-pipe-bridge';

describe('payloads', () => {
  it.each([
    ['"abc"', 'abc'],
    ['  "a\\"b"  ', 'a"b'],
    ['"broken', '"broken'],
    ['"', '"'],
    ['plain', 'plain'],
    [{ token: 't1', payload: 'p' }, 't1'],
    [{ token: 5, payload: 'p' }, 'p'],
    [{}, '[object Object]'],
    [null, ''],
    [42, '42'],
  ])('sign-in payload %j gives %j', (payload, text) => {
    expect(normalizeSignInPayload(payload)).toBe(text);
  });

  it.each([
    [{ account: ' kim ', password: 'pw' }, { account: 'kim', password: 'pw' }],
    [{ account: 'kim' }, { account: 'kim', password: '' }],
    [{ account: '   ', password: 'pw' }, null],
    ['kim', null],
  ])('registration %j gives %j', (payload, registration) => {
    expect(normalizeRegistration(payload)).toEqual(registration);
  });
});

describe('relays', () => {
  it('a listen that fails once still relays after 50 ms, each event registered once', async () => {
    const fake = createFakeHost();
    fake.failNextListen(1, '宿主尚未就绪。');
    window.__VORNW_HOST__ = fake.host;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    installSnsLoginRelays();
    installAssistRegisterRelay();
    await new Promise((r) => setTimeout(r, 120));
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toMatch(/^\[vornw-sns-bridge\]/);
    expect(['sns-login-pipe', 'sns-login-msg', 'assist-register-pipe'].map((e) => fake.listenerCount(e))).toEqual([1, 1, 1]);

    const heard: unknown[] = [];
    window.addEventListener(SNS_PIPE_PAGE_EVENT, (e) => heard.push((e as CustomEvent).detail));
    await fake.emit('sns-login-pipe', '"ticket-1"');
    await fake.emit('assist-register-pipe', { account: ' new ', password: 'p' });
    expect(heard).toEqual(['ticket-1']);
    expect(takePendingTicket()).toBe('ticket-1');
    expect(takePendingTicket()).toBeNull();
    expect(takePendingRegistration()).toEqual({ account: 'new', password: 'p' });
    delete window.__VORNW_HOST__;
  });
});
