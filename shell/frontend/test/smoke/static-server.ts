// Serves a build folder on a loopback port the way the shell serves its asset
// table: the file for its path, index.html for paths without an extension,
// the right MIME types and the content-security policy on every response.
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, sep } from 'node:path';

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.ico': 'image/x-icon',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

export interface StaticServer {
  origin: string;
  requests: string[];
  close(): Promise<void>;
}

/** `extra` maps further paths to bodies (probe scripts of tests). */
export async function serveBuild(root: string, policy: string, extra: Record<string, string> = {}): Promise<StaticServer> {
  const requests: string[] = [];
  const base = normalize(root + sep);
  const server: Server = createServer(async (req, res) => {
    let path: string;
    try {
      path = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
    } catch {
      res.writeHead(400, { 'Content-Security-Policy': policy }).end();
      return;
    }
    requests.push(path);
    const wanted = extname(path) === '' ? '/index.html' : path;
    const file = normalize(join(base, wanted));
    const headers = { 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' };
    if (path in extra) {
      res.writeHead(200, { ...headers, 'Content-Type': MIME[extname(path)] ?? 'text/plain' }).end(extra[path]);
      return;
    }
    if (!file.startsWith(base)) {
      res.writeHead(404, headers).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { ...headers, 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404, headers).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
