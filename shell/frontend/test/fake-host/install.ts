// Puts a fake host in the place of the desktop host's global for a jsdom test.
import { createFakeHost, type FakeHost, type FakeHostOptions } from './fake-host';

export function installFakeHost(options: FakeHostOptions = {}): FakeHost {
  const fake = createFakeHost(options);
  window.__VORNW_HOST__ = fake.host;
  return fake;
}

export function removeFakeHost(): void {
  delete window.__VORNW_HOST__;
}
