import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../test/fake-host/install';
import type { LegacyModelOptions } from '../../test/fake-host/legacy-model';
import { createSharedApi } from '../platform/shared-api';
import { memoryStorage } from '../platform/storage';
import { RESTORE_EVENT, followRestoreEvents, resetRestoreDialogForTesting, restoreDialog, restoreDialogOf, returnToLegacy } from './ReturnToLegacyAction';

beforeEach(() => resetRestoreDialogForTesting());
afterEach(() => removeFakeHost());

describe('the reply of the hand-off', () => {
  const cases: Array<{ name: string; legacy: LegacyModelOptions; dialog: Partial<ReturnType<typeof restoreDialog>> }> = [
    { name: 'launched closes the dialog', legacy: { openOrRestore: { status: 'launched' } }, dialog: { open: false } },
    {
      name: 'restore_started shows the running restore',
      legacy: { openOrRestore: { status: 'restore_started' } },
      dialog: { open: true, status: 'downloading', message: '旧版拉力网恢复正在进行中，请稍候。', rate: 0, canClose: false },
    },
    {
      name: 'restore_in_progress without an event shows the running text',
      legacy: { openOrRestore: { status: 'restore_in_progress' } },
      dialog: { open: true, message: '旧版拉力网恢复正在进行中，请稍候。', canClose: false },
    },
    {
      name: 'a refusal can be closed and says why',
      legacy: { openOrRestore: { refusal: '旧版拉力网安装包下载失败' } },
      dialog: { open: true, status: 'failed', message: '返回旧版失败：旧版拉力网安装包下载失败', rate: 0, canClose: true },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      installFakeHost({ legacy: c.legacy });
      await returnToLegacy(createSharedApi({ storage: memoryStorage() }));
      expect(restoreDialog()).toMatchObject(c.dialog);
    });
  }

  it('a restore already running keeps the message of its last event', async () => {
    const fake = installFakeHost({ legacy: { openOrRestore: { status: 'restore_in_progress' } } });
    followRestoreEvents();
    await fake.emit(RESTORE_EVENT, { status: 'installing', message: '正在安装旧版拉力网', progress_rate: 90 });
    await returnToLegacy(createSharedApi({ storage: memoryStorage() }));
    expect(restoreDialog()).toMatchObject({ open: true, message: '正在安装旧版拉力网', canClose: false });
  });

  it('a refused listener opens a dialog that can be closed', async () => {
    const fake = installFakeHost();
    fake.failNextListen(1);
    followRestoreEvents();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(restoreDialog()).toMatchObject({ open: true, status: 'failed', message: '旧版恢复进度监听失败，请稍后重试。', canClose: true });
  });
});

describe('a restore event', () => {
  const cases: Array<[unknown, Partial<ReturnType<typeof restoreDialog>>]> = [
    [{ status: 'downloading', message: 'm', progress_rate: 150, downloaded_bytes: 1, total_bytes: 2 }, { status: 'downloading', rate: 100, downloaded: 1, total: 2, canClose: false }],
    [{ status: 'success', message: 'm', progress_rate: -4 }, { rate: 0, canClose: true }],
    [{ status: 'warning', message: 'm', progress_rate: 'x' }, { rate: 0, canClose: true }],
    [{ status: 'installing', message: 'm', progress_rate: 30 }, { rate: 30, canClose: false }],
    [null, { open: true, status: '', message: '', canClose: false }],
  ];
  it.each(cases)('%j', (payload, dialog) => expect(restoreDialogOf(payload)).toMatchObject({ open: true, ...dialog }));
});
