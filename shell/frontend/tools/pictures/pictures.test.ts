// The committed pictures are the generator's output, complete and readable.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { inflateSync } from 'node:zlib';
import jpeg from 'jpeg-js';
import { describe, expect, it } from 'vitest';
import { ICON, PICTURES } from './catalog.mjs';
import { crc32 } from './encoders.mjs';
import { renderIcon, renderPicture } from './make-pictures.mjs';

const root = join(__dirname, '../..');
const publicDir = join(root, 'public');

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

interface Png {
  width: number;
  height: number;
  colorType: number;
  pixels: Buffer;
}

// Reads a PNG of this generator's form, checking every chunk's CRC.
function readPng(bytes: Buffer): Png {
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  let offset = 8;
  const idat: Buffer[] = [];
  let header: Buffer | undefined;
  for (;;) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    expect(bytes.readUInt32BE(offset + 8 + length), `CRC of ${type}`).toBe(crc32(bytes.subarray(offset + 4, offset + 8 + length)));
    if (type === 'IHDR') header = data;
    if (type === 'IDAT') idat.push(data);
    offset += 12 + length;
    if (type === 'IEND') break;
  }
  expect(offset).toBe(bytes.length);
  const width = header!.readUInt32BE(0);
  const height = header!.readUInt32BE(4);
  const pixels = inflateSync(Buffer.concat(idat));
  expect(pixels.length).toBe((width * 4 + 1) * height);
  return { width, height, colorType: header![9], pixels };
}

// The same picture, whatever the zlib build made of the compressed stream.
function canonical(path: string, bytes: Buffer): string {
  const hash = createHash('sha256');
  if (path.endsWith('.png')) {
    const png = readPng(bytes);
    hash.update(`${png.width}x${png.height}:${png.colorType}:`).update(png.pixels);
  } else {
    hash.update(bytes);
  }
  return hash.digest('hex');
}

describe('pictures', () => {
  it('are the committed output of the generator', { timeout: 60_000 }, () => {
    for (const p of PICTURES) {
      const committed = readFileSync(join(publicDir, p.path));
      expect(canonical(p.path, committed), p.path).toEqual(canonical(p.path, renderPicture(p)));
    }
    expect(readFileSync(join(root, 'resources', ICON.path)).equals(renderIcon())).toBe(true);
  });

  it('fill both skin folders with exactly the listed files', () => {
    const listed = new Set(PICTURES.map((p) => p.path));
    const onDisk = ['login-legacy', 'qt-legacy'].flatMap((d) => filesUnder(join(publicDir, d))).map((f) => relative(publicDir, f));
    expect(new Set(onDisk)).toEqual(listed);
    expect(onDisk.filter((f) => f.startsWith('login-legacy/'))).toHaveLength(30);
    expect(onDisk.filter((f) => f.startsWith('qt-legacy/'))).toHaveLength(109);
    const folders = new Set(onDisk.filter((f) => f.startsWith('qt-legacy/')).map((f) => f.split('/')[1]));
    expect([...folders].sort()).toEqual(['about', 'checkbox', 'common', 'games', 'mainwindow', 'menu', 'progress_dialog', 'realname', 'tooltip']);
    for (const named of ['login-legacy/bg_login.jpg', 'login-legacy/bg_login_pebble.jpg', 'login-legacy/btnQQ.png', 'login-legacy/btnWeChat.png', 'qt-legacy/games/82/background1.jpg']) {
      expect(listed).toContain(named);
    }
  });

  it('decode at their drawn sizes, with transparency where they have corners', { timeout: 60_000 }, () => {
    const sizes: Record<string, [number, number]> = {
      'login-legacy/bg_login.jpg': [900, 500],
      'qt-legacy/games/82/background1.jpg': [1440, 800],
      'login-legacy/btnQQ.png': [40, 40],
    };
    for (const p of PICTURES) {
      const bytes = readFileSync(join(publicDir, p.path));
      if (p.kind === 'jpg') {
        const img = jpeg.decode(bytes, { useTArray: true });
        if (sizes[p.path]) expect([img.width, img.height], p.path).toEqual(sizes[p.path]);
      } else if (p.kind === 'png') {
        const img = readPng(bytes);
        expect(img.colorType, p.path).toBe(6);
        if (sizes[p.path]) expect([img.width, img.height], p.path).toEqual(sizes[p.path]);
      } else {
        expect(bytes.toString('latin1', 0, 6), p.path).toBe('GIF89a');
        expect(bytes.includes(Buffer.from('NETSCAPE2.0')), `${p.path} loops`).toBe(true);
        expect(bytes[bytes.length - 1]).toBe(0x3b);
      }
    }
    // A round button is transparent in its corner and opaque in its middle.
    const qq = readPng(readFileSync(join(publicDir, 'login-legacy/btnQQ.png')));
    const alpha = (x: number, y: number) => qq.pixels[y * (qq.width * 4 + 1) + 1 + x * 4 + 3];
    expect(alpha(0, 0)).toBe(0);
    expect(alpha(20, 20)).toBe(255);
  });

  it('give the program an icon of the usual sizes', () => {
    const ico = readFileSync(join(root, 'resources', ICON.path));
    expect(ico.readUInt16LE(2)).toBe(1);
    const count = ico.readUInt16LE(4);
    const sizes = Array.from({ length: count }, (_, i) => ico[6 + i * 16] || 256);
    expect(sizes).toEqual([16, 24, 32, 48, 64, 256]);
    for (let i = 0; i < count; i++) {
      const size = ico.readUInt32LE(6 + i * 16 + 8);
      const offset = ico.readUInt32LE(6 + i * 16 + 12);
      expect(offset + size).toBeLessThanOrEqual(ico.length);
      expect(ico.readUInt32LE(offset)).toBe(40); // BITMAPINFOHEADER
      expect(ico.readInt32LE(offset + 8)).toBe(sizes[i] * 2);
    }
  });
});

describe('static files', () => {
  it('carry the mark and the sample background configuration', () => {
    expect(JSON.parse(readFileSync(join(publicDir, 'config/login-backgrounds.json'), 'utf8'))).toEqual({ backgroundUrl: '/login-legacy/bg_login.jpg' });
    const svg = new DOMParser().parseFromString(readFileSync(join(publicDir, 'desktop-mark.svg'), 'utf8'), 'image/svg+xml').documentElement;
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual(['120', '120']);
    const rect = svg.querySelector('rect')!;
    expect([rect.getAttribute('rx'), rect.getAttribute('fill')]).toEqual(['28', '#0E2A47']);
    const paths = [...svg.querySelectorAll('path')];
    expect(paths.map((p) => p.getAttribute('stroke') ?? p.getAttribute('fill'))).toEqual(['#F3B431', '#FFF4D8']);
    expect(readFileSync(join(root, 'resources/installer/license.txt'), 'utf8')).toMatch(/许可协议/);
  });
});
