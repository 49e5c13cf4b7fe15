// The work that waits for the home view: the install discovery with its
// dialog and the background update check after sign-in.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useLocation } from 'react-router';
import { useAppShellState } from '../app-shell-store/store';
import { Button } from '../app-shell-store/ui-kit';
import { logError, logInstallInfo } from '../diagnostics/file-log';
import { isDesktopHost } from '../host/core';
import type { InstallCandidate, SharedApi } from '../platform/shared-api';
import { useSharedApi } from '../platform/shared-api-context';
import { SERVED_GAME_ID } from '../platform/served-game';
import { RECOMMENDED_TAG, candidateLine, listCandidates } from './candidates';
import { ErrorLine, InstallModal, pickFolder, readPromptAnswer, useNotice, writePromptAnswer, type PromptAnswer } from './dialog-parts';
import { FIRST_REDOWNLOAD_TOOLTIP } from './InstallSettingsDialog';
import {
  RESCAN_EVENT,
  scheduleAfterHomeReady,
  scheduleInitialScan,
  setPreflightStatus,
  setScanStatus,
  type RuntimeProcessState,
} from './legacy-install-events';
import { confirmRedownload, errorText, hasUnfinishedDownload, runRedownload } from './redownload';
import { followRestoreEvents } from './ReturnToLegacyAction';

const SCAN_FAILED = '扫描本地客户端失败。';

export interface DiscoveryView {
  open: boolean;
  busy: boolean;
  error: string;
  candidates: InstallCandidate[];
  selected: InstallCandidate | null;
  nothingFound: boolean;
}

const CLOSED_VIEW: DiscoveryView = { open: false, busy: false, error: '', candidates: [], selected: null, nothingFound: false };

// Page-wide: a dialog closed during a scan stays closed for that scan's result,
// and an account is prompted at most once per page.
let dismissed = false;
let promptedAccount: string | null = null;

// The discovery opens by itself, from no control: once closed it gives the
// focus to the dock's main button, the way on from its question.
const dockPrimary = () => document.querySelector<HTMLElement>('button.launcher-dock-primary');
const availableOf = (candidates: InstallCandidate[]) => candidates.filter((candidate) => candidate.available);
const pathsOf = (candidates: InstallCandidate[]) => candidates.map((candidate) => candidate.path);

// The unfinished-download check of the scans: a failed listing counts as none.
async function unfinishedDownload(api: SharedApi, accountId: string): Promise<boolean> {
  try {
    return await hasUnfinishedDownload(api);
  } catch (error) {
    void logError('legacy.install.ui', '[scan.background] 读取恢复下载任务失败', error, { account_id: accountId });
    return false;
  }
}

function InstallDiscovery({ accountId }: { accountId: string }) {
  const api = useSharedApi();
  const notice = useNotice();
  const [view, setViewState] = useState<DiscoveryView>(CLOSED_VIEW);
  const live = useRef<object | null>(null);
  const viewRef = useRef(view);
  const choosing = useRef(false);
  const setView = (change: (current: DiscoveryView) => DiscoveryView) => {
    if (live.current === null) return;
    viewRef.current = change(viewRef.current);
    setViewState(viewRef.current);
  };

  useEffect(() => {
    // Each run has its own token: a run that was cleaned up (StrictMode's first) changes nothing.
    const token = {};
    live.current = token;
    const isCurrent = () => live.current === token;
    const update = (change: (view: DiscoveryView) => DiscoveryView) => {
      if (isCurrent()) setView(change);
    };
    let cancelSchedule = () => {};

    const startScanning = () => {
      dismissed = false;
      update((current) => ({ ...current, busy: true, error: '', nothingFound: false, candidates: [], selected: null, open: !dismissed }));
      setScanStatus('scanning');
    };
    const finish = () => {
      update((current) => ({ ...current, busy: false }));
      if (isCurrent()) setScanStatus('idle');
    };
    const failed = (error: unknown) =>
      update((current) => ({ ...current, error: errorText(error) || SCAN_FAILED, candidates: [], selected: null, nothingFound: true, open: !dismissed }));
    const offer = (candidates: InstallCandidate[]) => {
      const { usable, others } = listCandidates(candidates);
      const listed = [...usable, ...others];
      update((current) => ({ ...current, candidates: listed, selected: listed[0] ?? null, open: !dismissed }));
    };

    const manualScan = async () => {
      const started = performance.now();
      startScanning();
      void logInstallInfo('scan.manual', '手动触发本地客户端扫描');
      try {
        const scan = await api.catalog.scanLegacyInstall(SERVED_GAME_ID, { deepScan: true });
        const available = availableOf(scan.candidates);
        void logInstallInfo('scan.manual', '手动扫描完成', {
          duration_ms: Math.round(performance.now() - started),
          candidate_count: scan.candidates.length,
          available_count: available.length,
          selected_install_path: scan.selected_install_path,
          paths: pathsOf(scan.candidates),
        });
        if (available.length === 0) {
          update((current) => (dismissed ? { ...current, open: false } : { ...current, nothingFound: true, open: true }));
        } else {
          offer(scan.candidates);
        }
      } catch (error) {
        void logError('legacy.install.ui', '[scan.manual] 手动扫描本地客户端失败', error, { duration_ms: Math.round(performance.now() - started) });
        failed(error);
      } finally {
        finish();
      }
    };

    const initialScan = async () => {
      const started = performance.now();
      const duration = () => Math.round(performance.now() - started);
      try {
        const scan = await api.catalog.scanLegacyInstall(SERVED_GAME_ID, { deepScan: true });
        const available = availableOf(scan.candidates);
        const recovered = available.length === 0 && (await unfinishedDownload(api, accountId));
        const prompt = available.length > 0 && promptedAccount !== accountId && readPromptAnswer(accountId) === null;
        if (prompt) promptedAccount = accountId;
        void logInstallInfo('scan.background', '首次打开本地客户端扫描完成', {
          duration_ms: duration(),
          account_id: accountId,
          candidate_count: scan.candidates.length,
          available_count: available.length,
          recovered_download: recovered,
          selected_install_path: scan.selected_install_path,
          paths: pathsOf(scan.candidates),
        });
        if (available.length === 0) {
          const show = !dismissed && !recovered;
          update((current) => ({ ...current, busy: false, candidates: [], selected: null, nothingFound: show, open: show }));
        } else if (prompt && !dismissed) {
          offer(scan.candidates);
        } else {
          // An installation was found, but the player has already answered.
          update(() => CLOSED_VIEW);
        }
        await api.platform.markLocalLegacyInstallScanDone();
      } catch (error) {
        void logError('legacy.install.ui', '[scan.background] 首次打开本地客户端扫描失败', error, { duration_ms: duration(), account_id: accountId });
        failed(error);
        try {
          await api.platform.markLocalLegacyInstallScanDone();
        } catch (markError) {
          void logError('legacy.install.ui', '[scan.background] 写入首次扫描标记失败', markError, { account_id: accountId });
        }
      } finally {
        finish();
      }
    };

    const discover = async () => {
      let state: { should_run_initial_scan?: unknown };
      try {
        state = ((await api.platform.getLocalLegacyInstallScanState()) ?? {}) as typeof state;
      } catch (error) {
        void logError('legacy.install.ui', '[scan.background] 读取首次扫描状态失败', error, { account_id: accountId });
        if (isCurrent()) setScanStatus('idle');
        return;
      }
      if (!isCurrent()) return;
      if (state.should_run_initial_scan === true) {
        cancelSchedule = scheduleInitialScan(initialScan, startScanning);
        return;
      }
      let configured = false;
      try {
        const install = await api.catalog.getLegacyInstall();
        configured = install.available && Boolean(install.install_path);
      } catch (error) {
        void logError('legacy.install.ui', '[scan.background] 读取本地客户端配置失败', error, { account_id: accountId });
      }
      if (!isCurrent()) return;
      if (configured) {
        void logInstallInfo('scan.background', '非首次打开且已配置本地客户端，跳过扫描', { account_id: accountId });
        setScanStatus('idle');
        return;
      }
      if (await unfinishedDownload(api, accountId)) {
        void logInstallInfo('scan.background', '发现待确认的恢复下载，跳过空客户端弹窗', { account_id: accountId });
        if (isCurrent()) setScanStatus('idle');
        return;
      }
      if (!isCurrent()) return;
      void logInstallInfo('scan.background', '非首次打开但未发现本地客户端，重新扫描', { account_id: accountId });
      await manualScan();
    };

    void discover();
    const onRescan = () => void manualScan();
    window.addEventListener(RESCAN_EVENT, onRescan);
    return () => {
      window.removeEventListener(RESCAN_EVENT, onRescan);
      cancelSchedule();
      live.current = null;
      viewRef.current = CLOSED_VIEW;
      setViewState(CLOSED_VIEW);
      setScanStatus('idle');
    };
  }, [api, accountId]);

  if (!view.open) return null;
  const scanning = view.busy && !view.selected && !view.nothingFound;
  const answer = (value: PromptAnswer) => writePromptAnswer(accountId, value);
  const close = () => {
    if (scanning) {
      dismissed = true;
      setView((current) => ({ ...current, open: false }));
      return;
    }
    if (view.candidates.length > 0) answer('dismissed');
    setView(() => CLOSED_VIEW);
  };
  const failWith = (text: string) => setView((current) => ({ ...current, busy: false, error: text }));

  const useCandidate = async (candidate: InstallCandidate) => {
    setView((current) => ({ ...current, busy: true, error: '' }));
    try {
      await api.catalog.setLegacyInstall({ game_id: SERVED_GAME_ID, install_path: candidate.path });
      notice('success', `已使用本地客户端：${candidate.path}`);
      answer('accepted');
      setView(() => CLOSED_VIEW);
    } catch (error) {
      failWith(errorText(error) || '保存游戏目录失败。');
    }
  };

  const chooseFolder = async () => {
    if (choosing.current) return;
    choosing.current = true;
    setView((current) => ({ ...current, busy: true, error: '' }));
    try {
      const chosen = await pickFolder(api);
      if (!chosen) {
        setView((current) => ({ ...current, busy: false }));
        return;
      }
      await api.catalog.setLegacyInstall({ game_id: SERVED_GAME_ID, install_path: chosen });
      notice('success', `已切换安装目录：${chosen}`);
      answer('accepted');
      setView(() => CLOSED_VIEW);
    } catch {
      failWith('选择目录失败。');
    } finally {
      choosing.current = false;
    }
  };

  const redownload = async () => {
    const preferred = view.selected?.path ?? '';
    let target = preferred;
    if (!target) {
      try {
        target = await pickFolder(api);
      } catch {
        failWith('选择游戏安装目录失败。');
        return;
      }
      if (!target) return;
    }
    // The clearing deletes the recorded folder: the confirmation names it, also after the chooser.
    if (!(await confirmRedownload(api, preferred))) return;
    setView((current) => ({ ...current, busy: true, error: '' }));
    void logInstallInfo('install.dialog', '用户点击重新下载', { preferred_path: preferred, target_install_path: target });
    try {
      await runRedownload(api, accountId, 'install-picker-dialog', target);
      answer('dismissed');
      setView(() => CLOSED_VIEW);
    } catch {
      failWith('清除旧客户端目录或创建下载任务失败。');
    }
  };

  const usable = view.candidates.filter((candidate) => candidate.available);
  const others = view.candidates.filter((candidate) => !candidate.available);
  const select = (candidate: InstallCandidate) => !view.busy && setView((current) => ({ ...current, selected: candidate }));
  // Each list is one stop of Tab, at its selected folder (else its first): the
  // arrow keys, Home and End move the selection, Enter uses the folder.
  const onListKey = (list: InstallCandidate[]) => (event: KeyboardEvent<HTMLUListElement>) => {
    const on = (event.target as HTMLElement).closest('[data-path]')?.getAttribute('data-path');
    const at = Math.max(0, list.findIndex((candidate) => candidate.path === on));
    const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: list.length - 1 };
    if (event.key in moves) {
      event.preventDefault();
      const next = list[Math.min(list.length - 1, Math.max(0, moves[event.key]))];
      select(next);
      event.currentTarget.querySelector<HTMLElement>(`[data-path="${CSS.escape(next.path)}"]`)?.focus();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      const candidate = list[at];
      if (event.key === 'Enter' && !view.busy) void useCandidate(candidate);
      else select(candidate);
    }
  };
  const candidateItem = (list: InstallCandidate[]) => (candidate: InstallCandidate) => {
    const stop = list.includes(view.selected as InstallCandidate) ? candidate === view.selected : candidate === list[0];
    return (
      <li
        key={candidate.path}
        role="option"
        data-path={candidate.path}
        tabIndex={stop ? 0 : -1}
        aria-selected={candidate === view.selected}
        onClick={() => select(candidate)}
        onDoubleClick={() => !view.busy && void useCandidate(candidate)}
      >
        <span className="legacy-install-candidate-path">{candidate.path}</span>
        {candidate === view.candidates[0] ? <span className="legacy-install-candidate-tag">{RECOMMENDED_TAG}</span> : null}
        <span className="legacy-install-candidate-line">{candidateLine(candidate)}</span>
      </li>
    );
  };
  const title = view.nothingFound ? '未发现历史客户端' : view.selected ? '检测到本地客户端' : '正在扫描历史客户端';
  const buttons = (
    <>
      <Button variant="secondary" disabled={view.busy} onClick={() => void chooseFolder()}>
        手动设置游戏目录
      </Button>
      <Button variant="secondary" disabled={view.busy} title={view.selected ? undefined : FIRST_REDOWNLOAD_TOOLTIP} onClick={() => void redownload()}>
        重新下载
      </Button>
    </>
  );
  return (
    <InstallModal title={title} onClose={close} className="legacy-install-discovery" focusKey={title} returnTo={dockPrimary}>
      {view.selected ? (
        <>
          <p>检测到 Ardent 英雄本地客户端，请选择要继续使用的目录：</p>
          <p className="legacy-install-path">{view.selected.path}</p>
          <ul className="legacy-install-candidates" role="listbox" aria-label="本地客户端目录" onKeyDown={onListKey(usable)}>
            {usable.map(candidateItem(usable))}
          </ul>
          {others.length > 0 ? (
            <details className="legacy-install-others">
              <summary>{`另有 ${others.length} 个目录不可用`}</summary>
              <ul className="legacy-install-candidates" role="listbox" aria-label="不可用的目录" onKeyDown={onListKey(others)}>
                {others.map(candidateItem(others))}
              </ul>
            </details>
          ) : null}
          <ErrorLine text={view.error} />
          <div className="vw-dialog-actions">
            <Button variant="primary" disabled={view.busy} onClick={() => view.selected && void useCandidate(view.selected)}>
              使用所选客户端
            </Button>
            {buttons}
          </div>
        </>
      ) : view.nothingFound ? (
        <>
          <p>未发现历史客户端</p>
          <p>可手动设置游戏目录，或重新下载客户端</p>
          <ErrorLine text={view.error} />
          <div className="vw-dialog-actions">{buttons}</div>
        </>
      ) : view.error ? (
        <ErrorLine text={view.error} />
      ) : (
        <p className="legacy-install-scanning" aria-busy="true">
          <span className="legacy-install-spinner" aria-hidden="true" />
          正在扫描历史客户端，请稍候...
        </p>
      )}
    </InstallModal>
  );
}

// Accounts whose post-login update check ran in this page.
const checkedAccounts = new Set<string>();

function PostLoginUpdateCheck({ accountId }: { accountId: string }) {
  const api = useSharedApi();
  const notice = useNotice();
  const noticeRef = useRef(notice);
  noticeRef.current = notice;
  useEffect(() => {
    if (checkedAccounts.has(accountId)) {
      setPreflightStatus({ status: 'idle' });
      return;
    }
    let left = false;
    const base = { gameId: SERVED_GAME_ID, accountId };
    setPreflightStatus({ status: 'pending', ...base, message: '正在准备检查游戏客户端更新' });
    const cancel = scheduleAfterHomeReady(
      async () => {
        setPreflightStatus({ status: 'checking', ...base, message: '正在检查游戏客户端更新' });
        try {
          const install = await api.catalog.getLegacyInstall();
          if (left) return;
          if (!install.persisted || !install.available || !install.install_path) {
            checkedAccounts.add(accountId);
            void logInstallInfo('runtime.preflight_update', '未绑定有效游戏目录，跳过登录后后台更新', {
              account_id: accountId,
              persisted: install.persisted,
              available: install.available,
              install_path: install.install_path,
            });
            setPreflightStatus({ status: 'idle' });
            return;
          }
          checkedAccounts.add(accountId);
          const reply = ((await api.runtime.prepareUpdate({ game_id: SERVED_GAME_ID, account_id: accountId, reason: 'login_home_ready' })) ?? {}) as {
            accepted?: boolean;
            process?: RuntimeProcessState;
          };
          const process = reply.process;
          const status = process?.status ?? '';
          void logInstallInfo('runtime.preflight_update', '已触发登录后后台游戏更新', {
            account_id: accountId,
            accepted: reply.accepted,
            status,
            install_path: install.install_path,
          });
          if (left) return;
          const settled = ['idle', 'exited', 'crashed'].includes(status);
          setPreflightStatus({
            ...base,
            status: settled ? 'idle' : 'checking',
            message: process?.update_message || '正在检查游戏客户端更新',
            process,
          });
        } catch (error) {
          if (!left) setPreflightStatus({ status: 'idle' });
          void logError('legacy.install.ui', '[runtime.preflight_update] 登录后后台游戏更新触发失败', error, { account_id: accountId });
          noticeRef.current('warning', errorText(error) || '后台更新检查启动失败，请稍后重试。');
        }
      },
      { label: '登录后后台游戏更新', deferMs: 0 },
    );
    return () => {
      left = true;
      cancel();
      setPreflightStatus({ status: 'idle' });
    };
  }, [api, accountId]);
  return null;
}

/** Mounted once in the launcher layout: the install discovery and the post-login update check. */
export function HomeReadyTasks() {
  const { activeSession } = useAppShellState();
  const { pathname } = useLocation();
  const host = isDesktopHost();
  useEffect(() => {
    if (host) followRestoreEvents();
  }, [host]);
  const accountId = activeSession?.accountId;
  if (!host || !accountId) return null;
  return (
    <>
      <InstallDiscovery key={accountId} accountId={accountId} />
      {pathname === '/home' ? <PostLoginUpdateCheck key={accountId} accountId={accountId} /> : null}
    </>
  );
}

export function resetHomeReadyTasksForTesting(): void {
  dismissed = false;
  promptedAccount = null;
  checkedAccounts.clear();
}
