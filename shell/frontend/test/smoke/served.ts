// What a page check of the built front end stands on: the build served under
// the shell's release policy, a fresh browser and, where asked, a remote page
// for the home view's frame. Started before a file's tests, closed after them.
import { afterAll, beforeAll } from 'vitest';
import { serveFramePage, type FramePage } from '../fake-host/frame-page';
import { launchFresh } from './browser';
import { shellPolicy } from './release-policy';
import { serveBuild, type StaticServer } from './static-server';

export interface Served {
  server: StaticServer;
  browser: Awaited<ReturnType<typeof launchFresh>>;
  frame: FramePage;
}

export function serveBuiltPage(options: { frame?: boolean } = {}): Served {
  const served = {} as Served;
  beforeAll(async () => {
    const distDir = process.env.VORNW_FRONTEND_DIST_DIR;
    if (!distDir) throw new Error('VORNW_FRONTEND_DIST_DIR is not set: run this test through CTest after the front-end build');
    served.server = await serveBuild(distDir, shellPolicy());
    if (options.frame) served.frame = await serveFramePage();
    served.browser = await launchFresh();
  });
  afterAll(async () => {
    await served.browser?.close();
    await served.frame?.close();
    await served.server?.close();
  });
  return served;
}
