// Installs the fake host into a browser page before the page's own scripts
// run, the way the desktop host injects its global.
import { createFakeHost, type FakeHost, type FakeHostOptions } from './fake-host';

declare global {
  interface Window {
    __VORNW_FAKE_HOST__?: FakeHost;
    __VORNW_FAKE_HOST_OPTIONS__?: FakeHostOptions;
  }
}

const fake = createFakeHost(window.__VORNW_FAKE_HOST_OPTIONS__ ?? {});
Object.defineProperty(window, '__VORNW_HOST__', { value: fake.host, writable: false, configurable: false });
window.__VORNW_FAKE_HOST__ = fake;
