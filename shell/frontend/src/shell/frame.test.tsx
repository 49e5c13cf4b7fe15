import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppShellStoreProvider, useAppShellDispatch, useAppShellNotices } from '../app-shell-store/store';
import { createFakeHost } from '../../test/fake-host/fake-host';
import { ShellErrorBoundary } from './error-boundary';
import { CLOSE_CONFIRM_REQUEST, CLOSE_CONFIRM_RESULT, registerBeforeQuitHook, requestMainWindowClose, requestQuit } from './frame';
import { isGuardedKey } from './guard';
import { NoticeStack } from './notices';
import { routeTitle } from './routes';

afterEach(() => {
  cleanup();
  delete window.__VORNW_HOST__;
});

describe('error boundary', () => {
  it('shows the panel with the message of a child that throws', () => {
    function Broken(): never {
      throw new Error('角色列表为空');
    }
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ShellErrorBoundary>
        <Broken />
      </ShellErrorBoundary>,
    );
    expect(screen.getByText('Shell Error')).toBeTruthy();
    expect(screen.getByText('前端壳层捕获到未处理异常')).toBeTruthy();
    expect(screen.getByText('角色列表为空')).toBeTruthy();
    expect(screen.getByRole('button', { name: '回到首页' })).toBeTruthy();
    expect(errors.mock.calls.some((call) => call[0] === 'desktop shell boundary captured an error')).toBe(true);
  });
});

describe('interaction guard keys', () => {
  const input = document.createElement('input');
  const div = document.createElement('div');
  it.each([
    ['F5', {}, div, true],
    ['F12', {}, div, true],
    ['r', { ctrlKey: true }, div, true],
    ['I', { ctrlKey: true, shiftKey: true }, div, true],
    ['ArrowLeft', { altKey: true }, div, true],
    ['ContextMenu', {}, div, true],
    ['a', { ctrlKey: true }, div, true],
    ['a', { ctrlKey: true }, input, false],
    ['F', {}, div, false],
    ['a', {}, div, false],
    ['c', { ctrlKey: true }, div, false],
    ['ArrowLeft', {}, div, false],
  ])('%s %j guarded: %s', (key, modifiers, target, guarded) => {
    const event = { key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, target, ...modifiers };
    expect(isGuardedKey(event)).toBe(guarded);
  });
});

describe('route titles', () => {
  it.each([
    ['/login', '登录'],
    ['/login/qr', '二维码登录'],
    ['/migration/qq', '迁移引导'],
    ['/migration/qq/extra', '未知页面'],
    ['/homeless', '未知页面'],
  ])('%s is titled %s', (path, title) => {
    expect(routeTitle(path)).toBe(title);
  });
});

describe('notice stack', () => {
  it('restarts every timer when the list changes', () => {
    vi.useFakeTimers();
    let push: (id: string) => void = () => undefined;
    function Pusher() {
      const dispatch = useAppShellDispatch();
      push = (id) => dispatch({ type: 'notice/push', notice: { id, tone: 'info', message: id } });
      return <>{useAppShellNotices().map((n) => n.id).join(',')}</>;
    }
    try {
      const { container } = render(
        <AppShellStoreProvider>
          <NoticeStack visible={false} />
          <Pusher />
        </AppShellStoreProvider>,
      );
      act(() => push('a'));
      act(() => vi.advanceTimersByTime(2000));
      act(() => push('b'));
      act(() => vi.advanceTimersByTime(2000));
      expect(container.textContent).toBe('b,a');
      act(() => vi.advanceTimersByTime(1000));
      expect(container.textContent).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('close decision and quit', () => {
  it('a second close joins the open dialog; one answer settles both', async () => {
    const fake = createFakeHost();
    window.__VORNW_HOST__ = fake.host;
    const requests: Array<{ requestId: string }> = [];
    const onRequest = (e: Event) => requests.push((e as CustomEvent).detail);
    window.addEventListener(CLOSE_CONFIRM_REQUEST, onRequest);
    const first = requestMainWindowClose();
    const second = requestMainWindowClose();
    expect(requests).toHaveLength(1);
    expect(requests[0].requestId).toMatch(/^close-\d+-\d+$/);
    window.dispatchEvent(new CustomEvent(CLOSE_CONFIRM_RESULT, { detail: { requestId: requests[0].requestId, action: 'minimize' } }));
    await Promise.all([first, second]);
    expect(fake.calls.filter((c) => c.name === 'window|minimize')).toHaveLength(1);
    window.removeEventListener(CLOSE_CONFIRM_REQUEST, onRequest);
  });

  it('a close asked before the dialog host mounts is asked when it mounts, and a later close asks again', async () => {
    const fake = createFakeHost();
    window.__VORNW_HOST__ = fake.host;
    const { CloseDialogHost } = await import('./dialogs');
    const { fireEvent } = await import('@testing-library/react');
    const early = requestMainWindowClose();
    render(<CloseDialogHost />);
    const dialog = screen.getByRole('dialog', { name: '关闭沃恩拉力网' });
    expect(document.activeElement?.textContent).toBe('最小化');
    await act(async () => {
      fireEvent.keyDown(dialog, { key: 'Enter' });
    });
    await early;
    expect(fake.calls.filter((c) => c.name === 'window|minimize')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    cleanup();
    // Answered, it is not asked again by a host that mounts later; a new close is.
    render(<CloseDialogHost />);
    expect(screen.queryByRole('dialog')).toBeNull();
    let later!: Promise<void>;
    act(() => {
      later = requestMainWindowClose();
    });
    await act(async () => {
      fireEvent.keyDown(screen.getByRole('dialog', { name: '关闭沃恩拉力网' }), { key: 'Escape' });
    });
    await later;
    expect(fake.calls.filter((c) => c.name === 'window|minimize')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('runs the hooks together, ignores their failures, then ends the program', async () => {
    const fake = createFakeHost();
    window.__VORNW_HOST__ = fake.host;
    const order: string[] = [];
    let release: () => void = () => undefined;
    const removeSlow = registerBeforeQuitHook(() => new Promise<void>((resolve) => (release = () => (order.push('slow'), resolve()))));
    const removeFailing = registerBeforeQuitHook(async () => {
      order.push('failing');
      throw new Error('flush failed');
    });
    const quit = requestQuit();
    await requestQuit();
    await Promise.resolve();
    expect(order).toEqual(['failing']);
    release();
    await quit;
    expect(fake.calls.filter((c) => c.name === 'tray_quit_application')).toHaveLength(1);
    removeSlow();
    removeFailing();
  });
});

describe('confirmation dialog', () => {
  it.each([
    ['a plain request', false, '确认', true],
    ['a danger request', true, '取消', null],
  ])('%s: first focus and Enter', async (_, danger, focused, onEnter) => {
    const { ConfirmDialogHost } = await import('./dialogs');
    const { requestConfirm } = await import('./frame');
    const { fireEvent } = await import('@testing-library/react');
    render(<ConfirmDialogHost />);
    let answer: boolean | null = null;
    let pending!: Promise<boolean>;
    act(() => {
      pending = requestConfirm({ title: '删除安装目录', message: '确定？', danger });
      void pending.then((value) => (answer = value));
    });
    const dialog = screen.getByRole('dialog', { name: '删除安装目录' });
    expect(document.activeElement?.textContent).toBe(focused);
    await act(async () => {
      fireEvent.keyDown(dialog, { key: 'Enter' });
    });
    expect(answer).toBe(onEnter);
    await act(async () => {
      fireEvent.keyDown(screen.queryByRole('dialog') ?? dialog, { key: 'Escape' });
    });
    await expect(pending).resolves.toBe(onEnter ?? false);
  });

  it('asks a question that comes while another is open after it, and settles both', async () => {
    const { ConfirmDialogHost } = await import('./dialogs');
    const { requestConfirm } = await import('./frame');
    const { fireEvent } = await import('@testing-library/react');
    render(<ConfirmDialogHost />);
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = requestConfirm({ title: '游戏更新失败', message: '重试？' });
      second = requestConfirm({ title: '发现未完成的游戏下载', message: '继续？' });
    });
    expect(screen.getAllByRole('dialog').map((d) => d.getAttribute('aria-label'))).toEqual(['游戏更新失败']);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '确认' }));
    });
    await expect(first).resolves.toBe(true);
    expect(screen.getAllByRole('dialog').map((d) => d.getAttribute('aria-label'))).toEqual(['发现未完成的游戏下载']);
    await act(async () => {
      fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    });
    await expect(second).resolves.toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
