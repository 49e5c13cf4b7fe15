// Sizes, speeds, remaining times and percents of the dock's progress areas.

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** A percent limited to 0..100, rounded, with "%". */
export function formatPercent(value: unknown): string {
  return `${clampPercent(value)}%`;
}

export function clampPercent(value: unknown): number {
  if (!isNumber(value)) return 0;
  return Math.round(Math.min(100, Math.max(0, value)));
}

/** MiB with two decimals and "MB" below 1 GiB, GiB with two decimals and "GB" from there; "--" for no size. */
export function formatSize(bytes: unknown): string {
  if (!isNumber(bytes) || bytes < 0) return '--';
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(2)}GB`;
  return `${(bytes / MIB).toFixed(2)}MB`;
}

/** "a/b": plain numbers when both lie below 1 MiB, else sizes; absent when either is. */
export function formatPositionTotal(position: unknown, total: unknown): string | undefined {
  if (!isNumber(position) || !isNumber(total)) return undefined;
  if (position < MIB && total < MIB) return `${position}/${total}`;
  return `${formatSize(position)}/${formatSize(total)}`;
}

const SPEED_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A transfer speed with a blank before its unit and "/s"; "--" when not positive. */
export function formatSpeed(bytesPerSecond: unknown): string {
  if (!isNumber(bytesPerSecond) || bytesPerSecond <= 0) return '--';
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= KIB && unit < SPEED_UNITS.length - 1) {
    value /= KIB;
    unit += 1;
  }
  return `${value.toFixed(unit >= 3 ? 2 : 1)} ${SPEED_UNITS[unit]}/s`;
}

/** Remaining time from seconds, in whole minutes rounded up. */
export function formatRemaining(seconds: unknown): string {
  if (!isNumber(seconds)) return '--';
  if (seconds <= 0) return '即将完成';
  if (seconds < 60) return '不足 1 分钟';
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `${minutes} 分钟`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} 小时` : `${hours} 小时 ${rest} 分钟`;
}
