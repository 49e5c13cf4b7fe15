// The dock's "设置" dialog: the game folder in use, choosing another, a new
// scan and a redownload.
import { useEffect, useRef, useState } from 'react';
import { useAppShellState } from '../app-shell-store/store';
import { Button } from '../app-shell-store/ui-kit';
import { logError, logInstallInfo } from '../diagnostics/file-log';
import { LEGACY_INSTALL_CONFIGURED_EVENT } from '../platform/shared-api';
import { useSharedApi } from '../platform/shared-api-context';
import { SERVED_GAME_ID } from '../platform/served-game';
import { ErrorLine, InstallModal, pickFolder, useNotice } from './dialog-parts';
import { requestRescan } from './legacy-install-events';
import { confirmRedownload, errorText, runRedownload, type DeliveryTask } from './redownload';

export const FIRST_REDOWNLOAD_TOOLTIP = '首次重新下载会先选择游戏安装目录，默认与拉力网安装目录同级';

export interface InstallSettingsDialogProps {
  open: boolean;
  gameId: string;
  dockBusy: boolean;
  onClose: () => void;
  onTaskCreated: (task: DeliveryTask) => void;
  /** Hears what the dialog is busy with: reading the folder, a choice, or nothing. */
  onWork?: (work: SettingsWork) => void;
}

export type SettingsWork = 'reading' | 'choosing' | null;
type Work = SettingsWork;

/** The dock's settings button: "设置", or what its dialog is busy with. */
export function settingsButtonText(work: SettingsWork): string {
  return work === 'reading' ? '读取中…' : work === 'choosing' ? '选择中…' : '设置';
}

export function InstallSettingsDialog({ open, gameId, dockBusy, onClose, onTaskCreated, onWork }: InstallSettingsDialogProps) {
  const api = useSharedApi();
  const { activeSession } = useAppShellState();
  const notice = useNotice();
  const [folder, setFolder] = useState<string | undefined>();
  const [work, setWork] = useState<Work>(null);
  const [error, setError] = useState('');
  const mounted = useRef(true);
  const heard = useRef(onWork);
  heard.current = onWork;
  useEffect(() => heard.current?.(work), [work]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    let current = true;
    setError('');
    setWork('reading');
    api.catalog
      .resolveLegacyInstallPath(gameId)
      .then(
        (path) => current && setFolder(path),
        (reason) => {
          console.warn('[dock] resolve install path failed', reason);
          if (current) setFolder(undefined);
        },
      )
      .finally(() => current && setWork(null));
    return () => {
      current = false;
    };
  }, [open, gameId, api]);

  // A folder configured elsewhere is the one this dialog shows from now on.
  useEffect(() => {
    const onConfigured = (event: Event) => {
      const detail = (event as CustomEvent<{ game_id?: string; install_path?: string }>).detail;
      if (detail?.game_id === gameId && detail.install_path) setFolder(detail.install_path);
    };
    window.addEventListener(LEGACY_INSTALL_CONFIGURED_EVENT, onConfigured);
    return () => window.removeEventListener(LEGACY_INSTALL_CONFIGURED_EVENT, onConfigured);
  }, [gameId]);

  if (!open) return null;
  const disabled = work !== null || dockBusy;
  const accountId = activeSession?.accountId ?? '';

  const useCurrent = async () => {
    if (!folder) return;
    setWork('choosing');
    try {
      await api.catalog.setLegacyInstall({ game_id: SERVED_GAME_ID, install_path: folder });
      notice('success', `已确认使用安装目录：${folder}`);
      onClose();
    } catch {
      if (mounted.current) setError('保存安装目录失败');
    } finally {
      if (mounted.current) setWork(null);
    }
  };

  const chooseManually = async () => {
    setWork('choosing');
    try {
      const chosen = await pickFolder(api);
      if (!chosen) return;
      await api.catalog.setLegacyInstall({ game_id: SERVED_GAME_ID, install_path: chosen });
      setFolder(chosen);
      onClose();
      notice('success', `已设置安装目录：${chosen}`);
    } catch {
      if (mounted.current) setError('设置安装目录失败');
    } finally {
      if (mounted.current) setWork(null);
    }
  };

  const rescan = () => {
    onClose();
    requestRescan();
  };

  const redownload = async () => {
    const current = folder ?? '';
    let target = current;
    if (!target) {
      setWork('choosing');
      try {
        target = await pickFolder(api);
      } catch {
        notice('warning', '选择游戏安装目录失败');
        return;
      } finally {
        if (mounted.current) setWork(null);
      }
      if (!target) return;
    }
    // The clearing deletes the recorded folder: the confirmation names it, also after the chooser.
    if (!(await confirmRedownload(api, current))) return;
    onClose();
    void logInstallInfo('settings.dialog', '用户从设置弹窗点击重新下载', { current_install_path: current, target_install_path: target });
    try {
      onTaskCreated(await runRedownload(api, accountId, 'settings-dialog', target));
    } catch (reason) {
      void logError('legacy.install.ui', '[settings.dialog] 设置弹窗重新下载失败', reason, { current_install_path: current });
      notice('warning', errorText(reason) || '重新下载失败，请稍后重试。');
    }
  };

  return (
    // While the folder is read only the close mark takes the focus; once it
    // is read, the first action that can be used.
    <InstallModal title="Ardent 英雄设置" onClose={onClose} closeOnBackdrop className="legacy-install-settings" focusKey={work === 'reading'}>
      <p className="legacy-install-label">当前使用的《Ardent 英雄》目录</p>
      <p className="legacy-install-path">{work === 'reading' ? '正在读取当前目录…' : (folder ?? '未设置')}</p>
      {work === 'reading' ? <p className="legacy-install-hint">正在读取当前安装目录，请稍候…</p> : null}
      <ErrorLine text={error} />
      <div className="vw-dialog-actions">
        <Button variant="secondary" disabled={disabled || !folder} onClick={() => void useCurrent()}>
          使用当前目录
        </Button>
        <Button variant="secondary" disabled={disabled} onClick={() => void chooseManually()}>
          手动设置
        </Button>
        <Button variant="secondary" disabled={disabled} onClick={rescan}>
          重新扫描
        </Button>
        <Button variant="primary" disabled={disabled} title={folder ? '删除当前客户端后重新下载' : FIRST_REDOWNLOAD_TOOLTIP} onClick={() => void redownload()}>
          重新下载
        </Button>
      </div>
    </InstallModal>
  );
}
