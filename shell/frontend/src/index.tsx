// Entry module: the page's start-up, in order, then the application.
// First of all, the opened path's page is asked for (see early-page.ts).
import './shell/early-page';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installFileLog, writeFileLog } from './diagnostics/file-log';
import { initializeDeviceCode } from './platform/device-code';
import { installCloseHandling } from './shell/frame';
import { framedByAnotherOrigin } from './shell/framing';
import { installInteractionGuard } from './shell/guard';
import { App } from './shell/app';
import { preloadPageCode } from './shell/page-code';
import { installAssistRegisterRelay, installSnsLoginRelays } from './sns-pipe-bridge';
import { writeStartMark } from './telemetry/telemetry';
import './styles.css';

function showBootFailure(root: HTMLElement, error: unknown) {
  const message = error instanceof Error ? error.message : String(error);
  root.style.whiteSpace = 'pre-wrap';
  root.textContent = `客户端初始化失败。\n原因：${message}\n请保留程序目录中的日志，以便排查。`;
}

async function start() {
  // Inside another origin's frame the page stays empty and calls nothing.
  if (framedByAnotherOrigin()) return;
  writeStartMark();
  // The opened page's code, asked for already while the modules were set up.
  const pageCode = preloadPageCode(window.location.pathname);
  void installFileLog();
  installSnsLoginRelays();
  installAssistRegisterRelay();
  installCloseHandling();
  installInteractionGuard();
  const root = document.getElementById('root')!;
  try {
    await initializeDeviceCode();
  } catch (error) {
    console.error('客户端初始化失败', error);
    showBootFailure(root, error);
    return;
  }
  void writeFileLog('info', 'platform.device.ready', '共享设备号初始化成功，开始加载主界面。', { format: 'lowercase-hex32' });
  // The first frame shows the page itself rather than an empty place that a
  // second render fills; a page whose code fails is left to the error boundary.
  await pageCode?.catch(() => undefined);
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
