// A web page on a loopback port of its own, standing in for the game's web
// home page in the home view's frame; it records every request.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';

export const FRAME_LINK = 'https://ardent.vornw.com/news/';

const PAGE = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>主页</title></head>
<body style="margin:0;background:#10243f;color:#fff"><a id="news" href="${FRAME_LINK}" target="_blank">新闻</a></body></html>`;

export interface FramePage {
  /** The page's address. */
  url: string;
  /** The path and query of every request. */
  requests: string[];
  close(): Promise<void>;
}

export async function serveFramePage(): Promise<FramePage> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    requests.push(req.url ?? '/');
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(PAGE);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/home.html`,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
