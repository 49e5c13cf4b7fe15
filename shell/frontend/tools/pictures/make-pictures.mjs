// Writes every picture of the front end. Usage:
//   node tools/pictures/make-pictures.mjs [public-dir] [resources-dir]
// The output is committed; run this again only after changing the artwork.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ICON, PICTURES } from './catalog.mjs';
import { encodeGif, encodeIco, encodeJpeg, encodePng } from './encoders.mjs';

export function renderPicture(p) {
  if (p.kind === 'gif') {
    const frames = p.frames.map((f) => ({ canvas: f.draw(), delayMs: f.delayMs }));
    const { width, height } = frames[0].canvas;
    return encodeGif(width, height, frames.map((f) => ({ rgba: f.canvas.rgba8(), delayMs: f.delayMs })));
  }
  const c = p.draw();
  return p.kind === 'jpg' ? encodeJpeg(c.width, c.height, c.rgba8()) : encodePng(c.width, c.height, c.rgba8());
}

export function renderIcon() {
  return encodeIco(ICON.sizes.map((size) => ({ size, rgba: ICON.draw(size).rgba8() })));
}

export function writeAll(publicDir, resourcesDir) {
  const written = [];
  for (const p of PICTURES) {
    const file = join(publicDir, p.path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, renderPicture(p));
    written.push(file);
  }
  const ico = join(resourcesDir, ICON.path);
  mkdirSync(dirname(ico), { recursive: true });
  writeFileSync(ico, renderIcon());
  written.push(ico);
  return written;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
  const publicDir = resolve(process.argv[2] ?? join(root, 'public'));
  const resourcesDir = resolve(process.argv[3] ?? join(root, 'resources'));
  const files = writeAll(publicDir, resourcesDir);
  console.log(`wrote ${files.length} files`);
}
