// Entry module: the page's start-up, in order, then the application.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installFileLog, writeFileLog } from './diagnostics/file-log';
import { isDesktopHost } from './host/core';
import { initializeDeviceCode } from './platform/device-code';
import { installCloseHandling } from './shell/frame';
import { framedByAnotherOrigin } from './shell/framing';
import { installInteractionGuard } from './shell/guard';
import { pageSharedApi } from './platform/shared-api-context';
import { App, preloadViewCode } from './shell/app';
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
  // The first view's pieces are in this module, yet each renders at once only
  // once its loader has resolved: they resolve while the device code is
  // fetched, and the first render waits for both, so that it shows the whole
  // view at once.
  const viewCode = preloadViewCode(window.location.pathname);
  void installFileLog();
  installSnsLoginRelays();
  installAssistRegisterRelay();
  installCloseHandling();
  installInteractionGuard();
  const root = document.getElementById('root')!;
  try {
    // The shared API is made while the device code and the view code are on
    // their way, not in the first render (outside the host the render fails).
    await Promise.all([initializeDeviceCode(), viewCode, Promise.resolve().then(() => isDesktopHost() && pageSharedApi())]);
  } catch (error) {
    console.error('客户端初始化失败', error);
    showBootFailure(root, error);
    return;
  }
  void writeFileLog('info', 'platform.device.ready', '共享设备号初始化成功，开始加载主界面。', { format: 'lowercase-hex32' });
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
