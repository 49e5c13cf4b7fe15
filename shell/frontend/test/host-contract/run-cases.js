// Runs the host-contract cases against a host global (the fake host, or the
// real shell's window.__VORNW_HOST__) and reports each outcome beside its
// expectation. Plain JavaScript, so that the shell's end-to-end page can load
// it unchanged.

function argsOf(c) {
  switch (c.argsOf) {
    case 'bytes':
      return new Uint8Array([1, 2]);
    case 'bigint':
      return { request: { category: 'a', message: 'm', details: BigInt(1) } };
    case 'cycle': {
      const details = { a: 1 };
      details.self = details;
      return { request: { category: 'a', message: 'm', details } };
    }
    default:
      return c.args;
  }
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function settle(promise) {
  try {
    return { resolved: true, value: await promise };
  } catch (error) {
    return { resolved: false, error };
  }
}

async function runCase(host, c, eventWaitMs) {
  if (c.then) {
    let heard;
    const received = new Promise((resolve) => {
      heard = resolve;
    });
    const id = await host.listen(c.listen, (e) => heard(e.payload));
    await settle(host.invoke(c.then.invoke, c.then.args));
    const payload = await Promise.race([received, new Promise((resolve) => setTimeout(() => resolve('<no event>'), eventWaitMs))]);
    await settle(host.unlisten(c.listen, id));
    return { got: { event: payload }, ok: same(payload, c.expect.event) };
  }
  let outcome;
  if (c.listen !== undefined) outcome = await settle(host.listen(c.listen, () => undefined));
  else if (c.unlisten !== undefined) outcome = await settle(host.unlisten(c.unlisten, c.id));
  else outcome = await settle(host.invoke(c.invoke, argsOf(c)));
  const e = c.expect;
  if (e.reject !== undefined) return { got: outcome, ok: !outcome.resolved && outcome.error === e.reject };
  if (e.rejectsWithString) return { got: outcome, ok: !outcome.resolved && typeof outcome.error === 'string' };
  const valueOk = !('value' in e) || same(outcome.value, e.value);
  return { got: outcome, ok: outcome.resolved && valueOk };
}

/** Each case's name, whether its outcome met the expectation, and the outcome. */
export async function runHostContract(host, cases, eventWaitMs = 3000) {
  const results = [];
  for (const c of cases) {
    try {
      results.push({ name: c.name, ...(await runCase(host, c, eventWaitMs)) });
    } catch (error) {
      results.push({ name: c.name, ok: false, got: { thrown: String(error) } });
    }
  }
  return results;
}
