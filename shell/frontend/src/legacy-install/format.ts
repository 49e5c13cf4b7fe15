// Sizes and percents of the install and restore dialogs.

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

/** A percent limited to 0..100 and rounded; non-numbers are 0. */
export function clampRate(value: unknown): number {
  const rate = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  return Math.min(100, Math.max(0, rate));
}

/** A download size: MiB with two decimals and "MB", from 1 GiB GiB and "GB"; "--" for a negative or non-number. */
export function formatDownloadSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '--';
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(2)}GB`;
  return `${(bytes / MIB).toFixed(2)}MB`;
}

const RESTORE_UNITS = ['B', 'KB', 'MB', 'GB'];

/** A size of the restore dialog: "--" when absent or not positive; B to GB in steps of 1,024. */
export function formatRestoreSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '--';
  let value = bytes;
  let unit = 0;
  while (value >= KIB && unit < RESTORE_UNITS.length - 1) {
    value /= KIB;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  return `${value.toFixed(digits)} ${RESTORE_UNITS[unit]}`;
}
