// The install candidates of a scan as the discovery dialog lists them: the
// order, the "推荐" tag of the first one and the line under each path.
import type { InstallCandidate } from '../platform/shared-api';

export const HISTORY_CONFIG_SOURCE = '历史配置文件';
export const RECOMMENDED_TAG = '推荐';

const DAY_FORM = /^(\d{4})-(\d{2})-(\d{2})$/;
// Built on first use: a Chinese collator takes tens of milliseconds to make,
// and the page's first frame does not sort anything.
let pathCollator: Intl.Collator | undefined;
const comparePaths = (a: string, b: string) => (pathCollator ??= new Intl.Collator('zh-CN', { sensitivity: 'base' })).compare(a, b);

/** The signature date as a time: a year-month-day text is that day in UTC; unreadable is 0. */
export function signatureTime(date: string | undefined): number {
  const text = (date ?? '').trim();
  if (!text) return 0;
  const day = DAY_FORM.exec(text);
  if (day) return Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  const parsed = Date.parse(text);
  return Number.isFinite(parsed) ? parsed : 0;
}

/** Newest signature first, then the history configuration's entry, then by path. */
export function sortCandidates(candidates: readonly InstallCandidate[]): InstallCandidate[] {
  return [...candidates].sort((a, b) => {
    const byDate = signatureTime(b.client_signature_date) - signatureTime(a.client_signature_date);
    if (byDate !== 0) return byDate;
    const aHistory = a.source === HISTORY_CONFIG_SOURCE ? 0 : 1;
    const bHistory = b.source === HISTORY_CONFIG_SOURCE ? 0 : 1;
    if (aHistory !== bHistory) return aHistory - bHistory;
    return comparePaths(a.path, b.path);
  });
}

/** A probed folder that holds none of the client's files: nothing of the game is there. */
const holdsNothing = (candidate: InstallCandidate) => !candidate.has_client_exe && !candidate.has_launcher_exe && !candidate.has_server_list_ini;

/**
 * The candidates as the discovery dialog lists them: the usable ones first,
 * each group in the order of `sortCandidates`; the others apart, to be shown
 * folded, and the probed folders that hold nothing of the client left out.
 */
export function listCandidates(candidates: readonly InstallCandidate[]): { usable: InstallCandidate[]; others: InstallCandidate[] } {
  const sorted = sortCandidates(candidates);
  return {
    usable: sorted.filter((candidate) => candidate.available),
    others: sorted.filter((candidate) => !candidate.available && !holdsNothing(candidate)),
  };
}

const pad = (value: number) => String(value).padStart(2, '0');

/** The date shown for a candidate: year-month-day, else the text itself, "未知" when empty. */
export function candidateDate(date: string | undefined): string {
  const text = (date ?? '').trim();
  if (!text) return '未知';
  if (DAY_FORM.test(text)) return text;
  const parsed = new Date(text);
  if (Number.isNaN(parsed.getTime())) return text;
  return `${parsed.getFullYear()}-${pad(parsed.getMonth() + 1)}-${pad(parsed.getDate())}`;
}

/** The candidate's problems joined by "，", or "可用". */
export function candidateSummary(candidate: InstallCandidate): string {
  const problems: string[] = [];
  if (!candidate.has_client_exe) problems.push('缺少 Ardent.exe');
  if (!candidate.has_launcher_exe) problems.push('缺少 launcher.exe');
  if (!candidate.has_server_list_ini) problems.push('缺少 Config/serverlist.ini');
  if (!candidate.signature_valid) problems.push('签名无效');
  else if (!candidate.signature_publisher_matched) problems.push('签名发布者不匹配');
  return problems.length > 0 ? problems.join('，') : '可用';
}

export function candidateLine(candidate: InstallCandidate): string {
  return `来源：${candidate.source} · 客户端版本日期：${candidateDate(candidate.client_signature_date)} · ${candidateSummary(candidate)}`;
}
