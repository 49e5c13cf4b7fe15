// Reading a browser page's fake host from the test: its calls, the file log
// entries and window profiles they carry, and events sent to the page.
import type { Page } from 'playwright-core';
import type { FakeCall, FakeHost } from '../fake-host/fake-host';

export interface LogEntry {
  level: string;
  category: string;
  message: string;
  details?: Record<string, unknown>;
}

type WithFake = { __VORNW_FAKE_HOST__: FakeHost };

export const calls = (page: Page): Promise<FakeCall[]> => page.evaluate(() => (window as unknown as WithFake).__VORNW_FAKE_HOST__.calls);

export const callsOf = async (page: Page, name: string) => (await calls(page)).filter((c) => c.name === name);

export const logEntries = async (page: Page): Promise<LogEntry[]> => (await callsOf(page, 'diagnostics_write_log')).map((c) => c.args.request as LogEntry);

export const profiles = async (page: Page) => (await callsOf(page, 'apply_main_window_profile')).map((c) => c.args.profile);

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as WithFake).__VORNW_FAKE_HOST__.emit(e as string, p), [event, payload]);

export const release = (page: Page, name: string) => page.evaluate((n) => (window as unknown as WithFake).__VORNW_FAKE_HOST__.release(n), name);

/** The operations of the `legacy_sdk_call` calls so far, in order. */
export const sdkOperations = async (page: Page) =>
  (await callsOf(page, 'legacy_sdk_call')).map((c) => (c.args.requestData as { operation: string }).operation);

/** Every local-storage value of the page, joined. */
export const storedText = (page: Page) =>
  page.evaluate(() => Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`).join('\n'));
