import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { StatusPanel } from '../StatusPanel';
import { Button, DialogSurface, EmptyState, Field, Toast } from './ui-kit';

afterEach(cleanup);

describe('Button', () => {
  it.each([
    [{}, 'button', 'vw-button vw-button-primary vw-button-md'],
    [{ variant: 'secondary', size: 'sm', className: 'extra' }, 'button', 'vw-button vw-button-secondary vw-button-sm extra'],
    [{ variant: 'ghost', type: 'submit' }, 'submit', 'vw-button vw-button-ghost vw-button-md'],
  ] as const)('%j', (props, type, className) => {
    render(<Button {...props}>确认</Button>);
    const button = screen.getByRole('button', { name: '确认' });
    expect(button.getAttribute('type')).toBe(type);
    expect(button.className).toBe(className);
  });

  it('does not submit a surrounding form unless asked to', () => {
    let submitted = 0;
    render(
      <form onSubmit={(e) => { e.preventDefault(); submitted++; }}>
        <Button>取消</Button>
      </form>,
    );
    screen.getByRole('button').click();
    expect(submitted).toBe(0);
  });
});

describe('panels', () => {
  it('DialogSurface draws header, optional parts and body', () => {
    const { container, rerender } = render(<DialogSurface title="关闭沃恩拉力网">正文</DialogSurface>);
    expect(container.querySelector('.vw-dialog-surface .vw-dialog-title')?.textContent).toBe('关闭沃恩拉力网');
    expect(container.querySelector('.vw-dialog-body')?.textContent).toBe('正文');
    expect(container.querySelector('.vw-dialog-actions')).toBeNull();
    expect(container.querySelector('.vw-dialog-description')).toBeNull();
    rerender(<DialogSurface title="t" description="说明" actions={<Button>关闭</Button>} />);
    expect(container.querySelector('.vw-dialog-description')?.textContent).toBe('说明');
    expect(container.querySelector('.vw-dialog-actions button')).not.toBeNull();
  });

  it('EmptyState shows only the parts it is given', () => {
    const { container, rerender } = render(
      <EmptyState eyebrow="404" title="页面尚未接入" description="说明" action={<Button>回到首页</Button>} />,
    );
    const state = container.querySelector('.vw-empty-state')!;
    expect(state.querySelector('.vw-empty-state-eyebrow')?.textContent).toBe('404');
    expect(state.querySelector('.vw-empty-state-title')?.textContent).toBe('页面尚未接入');
    expect(state.querySelector('button')?.textContent).toBe('回到首页');
    rerender(<EmptyState title="只有标题" />);
    expect(container.querySelector('.vw-empty-state')?.children).toHaveLength(1);
  });

  it('Field labels its input and shows the hint', () => {
    const { container } = render(<Field label="请输入真实姓名" hint="与身份证一致" defaultValue="张三" readOnly />);
    const input = screen.getByLabelText<HTMLInputElement>(/请输入真实姓名/);
    expect(input.className).toBe('vw-input');
    expect(input.value).toBe('张三');
    expect(container.querySelector('.vw-field .vw-field-hint')?.textContent).toBe('与身份证一致');
  });

  it.each([
    [undefined, 'vw-toast vw-toast-info'],
    ['success', 'vw-toast vw-toast-success'],
    ['warning', 'vw-toast vw-toast-warning'],
  ] as const)('Toast of tone %s', (tone, className) => {
    render(<Toast tone={tone}>已保存</Toast>);
    expect(screen.getByRole('status').className).toBe(className);
  });

  it('StatusPanel puts the badge in a pill of its header', () => {
    const { container } = render(
      <StatusPanel title="实名认证" summary="基于 schema 驱动的实名页" badge="Compliance">
        <p>内容</p>
      </StatusPanel>,
    );
    const header = container.querySelector('.vw-status-panel > .vw-status-panel-header')!;
    expect(header.querySelector('h1')?.textContent).toBe('实名认证');
    expect(header.querySelector('.vw-pill')?.textContent).toBe('Compliance');
    expect(container.querySelector('.vw-status-panel > p')?.textContent).toBe('内容');
  });
});
