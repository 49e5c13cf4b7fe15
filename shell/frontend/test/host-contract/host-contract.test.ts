// The host-contract cases against the fake host; the shell's end-to-end suite
// runs the same cases against the real shell, so the two cannot drift apart.
import { expect, it } from 'vitest';
import { createFakeHost } from '../fake-host/fake-host';
import contract from './cases.json';
// @ts-expect-error plain JavaScript shared with the end-to-end page
import { runHostContract } from './run-cases.js';

it('the fake host answers every host-contract case as the shell does', async () => {
  const fake = createFakeHost();
  const results: Array<{ name: string; ok: boolean; got: unknown }> = await runHostContract(fake.host, contract.cases, 200);
  expect(results.length).toBe(contract.cases.length);
  expect(results.filter((r) => !r.ok)).toEqual([]);
});
