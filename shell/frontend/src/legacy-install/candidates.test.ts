import { describe, expect, it } from 'vitest';
import { usableCandidate } from '../../test/fake-host/install-model';
import type { InstallCandidate } from '../platform/shared-api';
import { candidateDate, candidateLine, listCandidates, sortCandidates } from './candidates';

const candidate = (path: string, changes: Partial<InstallCandidate> = {}): InstallCandidate => usableCandidate(path, changes);

describe('the order of the candidates', () => {
  const cases: Array<{ name: string; candidates: InstallCandidate[]; order: string[] }> = [
    {
      name: 'newest signature day first',
      candidates: [candidate('/a', { client_signature_date: '2023-01-05' }), candidate('/b', { client_signature_date: '2024-03-01' })],
      order: ['/b', '/a'],
    },
    {
      name: 'a day form counts as that day in UTC, beside a full time of the same day',
      candidates: [candidate('/full', { client_signature_date: '2024-03-01T00:00:00Z' }), candidate('/day', { client_signature_date: '2024-03-01', source: '历史配置文件' })],
      order: ['/day', '/full'],
    },
    {
      name: 'an unreadable or missing date is the oldest',
      candidates: [candidate('/none'), candidate('/bad', { client_signature_date: 'soon' }), candidate('/dated', { client_signature_date: '2001-01-01' })],
      order: ['/dated', '/bad', '/none'],
    },
    {
      name: 'on the same date the history configuration comes first',
      candidates: [
        candidate('/a', { client_signature_date: '2024-03-01' }),
        candidate('/z', { client_signature_date: '2024-03-01', source: '历史配置文件' }),
      ],
      order: ['/z', '/a'],
    },
    {
      name: 'then by path in Chinese collation, case ignored',
      candidates: [candidate('/Games/B'), candidate('/games/a'), candidate('/games/c')],
      order: ['/games/a', '/Games/B', '/games/c'],
    },
  ];
  for (const { name, candidates, order } of cases) {
    it(name, () => {
      expect(sortCandidates(candidates).map((c) => c.path)).toEqual(order);
      expect(sortCandidates([...candidates].reverse()).map((c) => c.path)).toEqual(order);
    });
  }
});

describe('the candidates the dialog lists', () => {
  const empty = { has_client_exe: false, has_launcher_exe: false, has_server_list_ini: false, signature_valid: false, available: false };
  it.each<[string, InstallCandidate[], string[], string[]]>([
    [
      'the usable ones first, however old',
      [candidate('/new-broken', { client_signature_date: '2025-01-01', has_launcher_exe: false, available: false }), candidate('/old', { client_signature_date: '2020-01-01' })],
      ['/old'],
      ['/new-broken'],
    ],
    [
      'a probed folder with none of the client\'s files is left out',
      [candidate('/a'), ...Array.from({ length: 16 }, (_, i) => candidate(`/probe-${i}`, empty)), candidate('/half', { has_client_exe: false, available: false })],
      ['/a'],
      ['/half'],
    ],
    ['nothing usable', [candidate('/gone', empty)], [], []],
  ])('%s', (_name, candidates, usable, others) => {
    const listed = listCandidates(candidates);
    expect(listed.usable.map((c) => c.path)).toEqual(usable);
    expect(listed.others.map((c) => c.path)).toEqual(others);
  });
});

describe('the line under a candidate', () => {
  const cases: Array<{ name: string; changes: Partial<InstallCandidate>; line: string }> = [
    { name: 'usable', changes: { client_signature_date: '2024-03-01' }, line: '来源：默认安装目录 · 客户端版本日期：2024-03-01 · 可用' },
    { name: 'no date', changes: {}, line: '来源：默认安装目录 · 客户端版本日期：未知 · 可用' },
    { name: 'an unreadable date as it is', changes: { client_signature_date: '某日' }, line: '来源：默认安装目录 · 客户端版本日期：某日 · 可用' },
    {
      name: 'every missing file, joined',
      changes: { has_client_exe: false, has_launcher_exe: false, has_server_list_ini: false, available: false },
      line: '来源：默认安装目录 · 客户端版本日期：未知 · 缺少 Ardent.exe，缺少 launcher.exe，缺少 Config/serverlist.ini',
    },
    {
      name: 'an invalid signature hides the publisher',
      changes: { signature_valid: false, signature_publisher_matched: false },
      line: '来源：默认安装目录 · 客户端版本日期：未知 · 签名无效',
    },
    {
      name: 'a valid signature of another publisher',
      changes: { signature_publisher_matched: false, source: '历史配置文件' },
      line: '来源：历史配置文件 · 客户端版本日期：未知 · 签名发布者不匹配',
    },
  ];
  for (const { name, changes, line } of cases) {
    it(name, () => expect(candidateLine(candidate('/x', changes))).toBe(line));
  }

  it('writes a parsed time as its local day', () => {
    const time = new Date(2024, 2, 1, 23, 30);
    expect(candidateDate(time.toString())).toBe('2024-03-01');
  });
});
