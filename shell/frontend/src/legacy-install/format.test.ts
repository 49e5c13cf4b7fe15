import { describe, expect, it } from 'vitest';
import { clampRate, formatDownloadSize, formatRestoreSize } from './format';

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

describe('sizes of the restore dialog', () => {
  const cases: Array<[unknown, string]> = [
    [undefined, '--'],
    [0, '--'],
    [-5, '--'],
    ['12', '--'],
    [Number.NaN, '--'],
    [1, '1 B'],
    [1023, '1023 B'],
    [KIB, '1.0 KB'],
    [1.55 * KIB, '1.6 KB'],
    [10 * KIB, '10 KB'],
    [999.6 * KIB, '1000 KB'],
    [5.25 * MIB, '5.3 MB'],
    [512 * MIB, '512 MB'],
    [GIB, '1.0 GB'],
    [3 * 1024 * GIB, '3072 GB'],
  ];
  for (const [bytes, text] of cases) {
    it(`${String(bytes)} → ${text}`, () => expect(formatRestoreSize(bytes)).toBe(text));
  }
});

describe('download sizes and rates', () => {
  const sizes: Array<[unknown, string]> = [
    [0, '0.00MB'],
    [400 * MIB, '400.00MB'],
    [GIB, '1.00GB'],
    [3 * GIB, '3.00GB'],
    [-1, '--'],
    [undefined, '--'],
  ];
  for (const [bytes, text] of sizes) {
    it(`${String(bytes)} → ${text}`, () => expect(formatDownloadSize(bytes)).toBe(text));
  }
  it('limits a rate to 0..100 and reads non-numbers as 0', () => {
    expect([clampRate(-3), clampRate(42.4), clampRate(130), clampRate('50'), clampRate(Number.NaN)]).toEqual([0, 42.4, 100, 0, 0]);
  });
});
