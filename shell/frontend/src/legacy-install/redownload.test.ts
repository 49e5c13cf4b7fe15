import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../test/fake-host/install';
import type { FakeHostOptions } from '../../test/fake-host/fake-host';
import { createSharedApi } from '../platform/shared-api';
import { memoryStorage } from '../platform/storage';
import { CONFIRM_REQUEST, CONFIRM_RESULT, type ConfirmRequest } from '../shell/frame';
import { DOWNLOAD_STARTED_EVENT } from './legacy-install-events';
import { confirmRedownload, forgetOfferedDownloadsForTesting, offerRecoveredDownload, runRedownload, type DeliveryTask } from './redownload';

// Answers each confirmation in turn and keeps what was asked.
function answerConfirmations(answers: boolean[]) {
  const asked: ConfirmRequest[] = [];
  const onRequest = (event: Event) => {
    const request = (event as CustomEvent<ConfirmRequest>).detail;
    asked.push(request);
    const confirmed = answers[asked.length - 1] ?? false;
    queueMicrotask(() => window.dispatchEvent(new CustomEvent(CONFIRM_RESULT, { detail: { requestId: request.requestId, confirmed } })));
  };
  window.addEventListener(CONFIRM_REQUEST, onRequest);
  return { asked, stop: () => window.removeEventListener(CONFIRM_REQUEST, onRequest) };
}

let stopAnswering = () => {};
afterEach(() => {
  stopAnswering();
  removeFakeHost();
});

function setUp(options: FakeHostOptions, answers: boolean[] = []) {
  const fake = installFakeHost(options);
  const api = createSharedApi({ storage: memoryStorage() });
  const confirmations = answerConfirmations(answers);
  stopAnswering = confirmations.stop;
  return { fake, api, asked: confirmations.asked };
}

const named = (fake: ReturnType<typeof installFakeHost>, name: string) => fake.calls.filter((c) => c.name === name);
const A = '/games/A/ArdentHero';
const B = '/games/B/ArdentHero';
const messageFor = (folder: string) => `此操作会彻底删除文件夹 ${folder} 下的全部文件，注意保存重要文件。确认要重新下载吗？`;
const RALLY = '/games/VornGame/Rally';
const BESIDE = '/games/VornGame/ArdentHero';

describe('the redownload confirmation', () => {
  const cases: Array<{ name: string; recorded?: string; defaultOnly?: string; deletes?: string[]; folder: string; answers: boolean[]; named?: string; asked: number; result: boolean }> = [
    // The shell's own list: the platform's folder is recorded, its sibling game folder is what goes.
    { name: 'the folder the shell deletes beside a recorded platform folder', recorded: RALLY, deletes: [BESIDE], folder: B, answers: [true, true], named: BESIDE, asked: 2, result: true },
    { name: 'every folder the shell deletes, in its order', recorded: A, deletes: [A, '/games/A/Ardent英雄'], folder: B, answers: [true, true], named: `${A}、/games/A/Ardent英雄`, asked: 2, result: true },
    { name: 'A recorded, B selected: both questions name A', recorded: A, folder: B, answers: [true, true], named: A, asked: 2, result: true },
    { name: 'declining the second question', recorded: A, folder: B, answers: [true, false], named: A, asked: 2, result: false },
    { name: 'declining the first asks no second', recorded: A, folder: B, answers: [false], named: A, asked: 1, result: false },
    { name: 'after the chooser, with A recorded', recorded: A, folder: '', answers: [true, true], named: A, asked: 2, result: true },
    { name: 'nothing recorded: the given folder is named', folder: B, answers: [true, true], named: B, asked: 2, result: true },
    { name: 'nothing recorded and no folder: nothing to ask', folder: '  ', answers: [], asked: 0, result: true },
    { name: 'only the default folder of a download: nothing to ask', defaultOnly: A, folder: '', answers: [], asked: 0, result: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const recorded = c.recorded ? { install_path: c.recorded } : c.defaultOnly ? { install_path: c.defaultOnly, available: false, persisted: false } : undefined;
      const { api, asked } = setUp({ install: { recorded, deletes: c.deletes } }, c.answers);
      await expect(confirmRedownload(api, c.folder)).resolves.toBe(c.result);
      expect(asked).toHaveLength(c.asked);
      if (c.named) {
        expect(asked[0]).toMatchObject({ title: '重新下载确认', message: messageFor(c.named), confirmLabel: '确认重新下载', cancelLabel: '取消', danger: true });
      }
      if (c.asked === 2) {
        expect(asked[1]).toMatchObject({ title: '再次确认', message: `再次确认：${messageFor(c.named!)}`, confirmLabel: '确认删除并重新下载', danger: true });
      }
    });
  }

  it('a failed read of the recorded folder answers false without asking', async () => {
    const { api, asked, fake } = setUp({ install: { failures: { legacy_install_get: '读取安装目录任务失败: 数据库损坏' } } }, [true, true]);
    await expect(confirmRedownload(api, B)).resolves.toBe(false);
    expect(asked).toEqual([]);
    expect(named(fake, 'legacy_clear_and_redownload')).toEqual([]);
  });
});

describe('the redownload flow', () => {
  beforeEach(() => vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000));

  it('clears with the target, creates the stated task and announces it', async () => {
    const { api, fake } = setUp({ install: { recorded: { install_path: A } }, legacy: {} });
    const started = vi.fn();
    window.addEventListener(DOWNLOAD_STARTED_EVENT, started);
    const task = await runRedownload(api, 'acc-1', 'install-picker-dialog', ` ${B} `);
    window.removeEventListener(DOWNLOAD_STARTED_EVENT, started);
    expect(named(fake, 'legacy_clear_and_redownload').map((c) => c.args)).toEqual([{ request: { install_path: B } }]);
    expect(named(fake, 'delivery_task_create').map((c) => c.args)).toEqual([
      {
        request: {
          game_id: '82',
          task_type: 'download',
          source_policy: 'legacy-redownload',
          idempotency_key: 'legacy-redownload-acc-1-1700000000000',
          install_path: B,
        },
      },
    ]);
    expect(task).toMatchObject({ task_type: 'download', install_path: B });
    expect(started).toHaveBeenCalledTimes(1);
    expect(fake.violations).toEqual([]);
  });

  const untargeted: Array<[string, FakeHostOptions['install'], string]> = [
    ['the shell\'s folder', { recorded: { install_path: A, available: false, persisted: false } }, A],
    ['the built-in folder when the shell names none', {}, '/opt/VornGame/ArdentHero/'],
    ['the built-in folder when the shell cannot be asked', { failures: { legacy_install_get: '读取安装目录任务失败: 数据库损坏' } }, '/opt/VornGame/ArdentHero/'],
  ];
  it.each(untargeted)('without a target clears with an empty request and installs into %s', async (_name, install, folder) => {
    const { api, fake } = setUp({ install, legacy: {} });
    await runRedownload(api, 'acc-1', 'settings-dialog', '');
    expect(named(fake, 'legacy_clear_and_redownload').map((c) => c.args)).toEqual([{ request: {} }]);
    expect((named(fake, 'delivery_task_create')[0].args.request as { install_path: string }).install_path).toBe(folder);
  });

  it('a failed clearing creates no task and logs the failure', async () => {
    const { api, fake } = setUp({ install: { failures: { legacy_clear_and_redownload: '清除安装目录失败' } }, legacy: {} });
    await expect(runRedownload(api, 'acc-1', 'settings-dialog', B)).rejects.toBe('清除安装目录失败');
    expect(named(fake, 'delivery_task_create')).toEqual([]);
    await vi.waitFor(() => {
      const logs = named(fake, 'diagnostics_write_log').map((c) => c.args.request as { level: string; message: string; details: Record<string, unknown> });
      expect(logs.at(-1)).toMatchObject({ level: 'error', message: '[redownload] 重新下载流程失败', details: { context: 'settings-dialog', error_text: '清除安装目录失败' } });
    });
  });
});

describe('the unfinished download prompt', () => {
  beforeEach(() => forgetOfferedDownloadsForTesting());
  const MIB = 1024 * 1024;
  const task = (changes: Partial<DeliveryTask>): DeliveryTask => ({
    task_id: 'delivery-recovered-82-1',
    game_id: '82',
    task_type: 'download',
    status: 'paused',
    progress_rate: 0,
    retry_count: 0,
    ...changes,
  });

  const cases: Array<{ name: string; task: DeliveryTask; message?: string }> = [
    {
      name: 'with the total known',
      task: task({ downloaded_bytes: 256 * MIB, total_bytes: 1024 * MIB }),
      message: '检测到上次未完成的游戏下载：已下载 256.00MB/1.00GB（25%）。是否从上次进度继续下载？',
    },
    {
      name: 'without the total',
      task: task({ downloaded_bytes: 100 * MIB }),
      message: '检测到上次未完成的游戏下载，已下载 100.00MB。连接服务器后将显示完整进度，是否继续下载？',
    },
    { name: 'not paused', task: task({ status: 'downloading' }) },
    { name: 'not recovered from an earlier run', task: task({ task_id: 'delivery-82-7' }) },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { api, asked, fake } = setUp({ legacy: { tasks: [{ ...c.task }] } }, [true]);
      const relist = vi.fn();
      await offerRecoveredDownload(api, [c.task], relist);
      expect(asked.map((a) => a.message)).toEqual(c.message ? [c.message] : []);
      if (!c.message) return;
      expect(asked[0]).toMatchObject({ title: '发现未完成的游戏下载', confirmLabel: '继续下载', cancelLabel: '稍后再说' });
      expect(named(fake, 'delivery_task_resume').map((call) => call.args)).toEqual([{ request: { task_id: c.task.task_id } }]);
      expect(relist).toHaveBeenCalledTimes(1);
    });
  }

  it('asks once per task id in a page, declined or not', async () => {
    const { api, asked, fake } = setUp({ legacy: {} }, [false, false]);
    const recovered = task({ downloaded_bytes: 1 });
    await offerRecoveredDownload(api, [recovered], () => {});
    await offerRecoveredDownload(api, [recovered], () => {});
    expect(asked).toHaveLength(1);
    expect(named(fake, 'delivery_task_resume')).toEqual([]);
  });
});
