// Catches an exception while rendering the pages and shows a panel instead.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button, EmptyState } from '../app-shell-store/ui-kit';

interface State {
  error: unknown;
  failed: boolean;
}

// The window loads the home route again as a reload: the shell lets the top
// frame load an embedded page only as its own load, a reload or a history step.
function reloadAtHome() {
  window.history.replaceState(null, '', '/home');
  window.location.reload();
}

export class ShellErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('desktop shell boundary captured an error', error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const error = this.state.error;
    const message = error instanceof Error && error.message ? error.message : '未知错误，请检查最近一次路由切换和共享状态更新。';
    return (
      <EmptyState
        eyebrow="Shell Error"
        title="前端壳层捕获到未处理异常"
        description={message}
        action={
          <Button variant="secondary" onClick={reloadAtHome}>
            回到首页
          </Button>
        }
      />
    );
  }
}
