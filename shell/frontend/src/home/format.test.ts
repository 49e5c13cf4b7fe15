import { describe, expect, it } from 'vitest';
import { formatPercent, formatPositionTotal, formatRemaining, formatSize, formatSpeed } from './format';

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

describe('dock formatters', () => {
  it.each([
    ['512 KiB of 900 KiB as plain numbers', formatPositionTotal(512 * KIB, 900 * KIB), '524288/921600'],
    ['1 MiB of 900 KiB as sizes', formatPositionTotal(MIB, 900 * KIB), '1.00MB/0.88MB'],
    ['400 MiB of 1 GiB', formatPositionTotal(400 * MIB, GIB), '400.00MB/1.00GB'],
    ['no total', formatPositionTotal(5, undefined), undefined],
    ['3 GiB', formatSize(3 * GIB), '3.00GB'],
    ['just below 1 GiB', formatSize(GIB - MIB), '1023.00MB'],
    ['zero bytes', formatSize(0), '0.00MB'],
    ['a negative size', formatSize(-1), '--'],
    ['not a number', formatSize('12'), '--'],
    ['speed 0', formatSpeed(0), '--'],
    ['no speed', formatSpeed(undefined), '--'],
    ['speed 512 B/s', formatSpeed(512), '512.0 B/s'],
    ['speed 1.5 KiB/s', formatSpeed(1536), '1.5 KB/s'],
    ['speed 2 MiB/s', formatSpeed(2 * MIB), '2.0 MB/s'],
    ['speed 1.25 GiB/s', formatSpeed(1.25 * GIB), '1.25 GB/s'],
    ['speed 2 TiB/s', formatSpeed(2 * GIB * KIB), '2.00 TB/s'],
    ['0 s left', formatRemaining(0), '即将完成'],
    ['59 s left', formatRemaining(59), '不足 1 分钟'],
    ['61 s left (rounded up)', formatRemaining(61), '2 分钟'],
    ['3600 s left', formatRemaining(3600), '1 小时'],
    ['3660 s left', formatRemaining(3660), '1 小时 1 分钟'],
    ['nothing known', formatRemaining(undefined), '--'],
    ['percent 37.5', formatPercent(37.5), '38%'],
    ['percent above 100', formatPercent(180), '100%'],
    ['percent below 0', formatPercent(-3), '0%'],
  ])('%s', (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });
});
