// Entry module: renders the application shell into the element `root`.
import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Route, Routes } from 'react-router';
import { EmptyState } from './app-shell-store';
import { isDesktopHost } from './host/core';
import { getCurrentWindow } from './host/window';
import './styles.css';

let revealed = false;

// The main window starts hidden; the page shows and focuses it once it has
// drawn something. Failures are ignored: the host shows the window later.
function useRevealWindowOnce() {
  useEffect(() => {
    if (revealed || !isDesktopHost()) return;
    revealed = true;
    const win = getCurrentWindow();
    void win
      .show()
      .then(() => win.setFocus())
      .catch(() => undefined);
  }, []);
}

function ShellScene() {
  useRevealWindowOnce();
  const layout = isDesktopHost() ? 'auth-route-layout auth-route-layout--desktop-host' : 'auth-route-layout';
  return (
    <div className={layout}>
      <div className="auth-login-panel">
        <img className="auth-login-mark" src="/desktop-mark.svg" alt="" draggable={false} />
        <EmptyState eyebrow="Ardent英雄" title="沃恩拉力网" description="桌面客户端正在准备中，请稍候。" />
      </div>
    </div>
  );
}

function App() {
  return (
    <BrowserRouter>
      <Routes>
        <Route path="*" element={<ShellScene />} />
      </Routes>
    </BrowserRouter>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
