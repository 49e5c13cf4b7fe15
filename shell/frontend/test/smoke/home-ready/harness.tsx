// A page that mounts the home-ready pieces the way the launcher layout and
// the home view do: the tasks in the layout, a home view that starts a home
// load on mount and reports ready when its frame has loaded, the dock's
// settings dialog and first task listing, and the side action.
import { useEffect, useLayoutEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Link, Outlet, Route, Routes } from 'react-router';
import { useAppShellDispatch } from '../../../src/app-shell-store/store';
import {
  HomeReadyTasks,
  InstallSettingsDialog,
  ReturnToLegacyAction,
  beginHomeLoad,
  markHomeReady,
  offerRecoveredDownload,
  type DeliveryTask,
} from '../../../src/legacy-install';
import { useSharedApi } from '../../../src/platform/shared-api-context';
import { ShellTree } from '../../../src/shell/app';

const ACCOUNT = new URLSearchParams(window.location.search).get('account') ?? 'acc-1';

function SignedIn() {
  const dispatch = useAppShellDispatch();
  useEffect(() => {
    dispatch({
      type: 'session/hydrated',
      session: { accountId: ACCOUNT, sessionId: `s-${ACCOUNT}`, accountLabel: ACCOUNT, loginType: 'password', restoredFromStorage: false },
    });
  }, [dispatch]);
  return null;
}

function Layout() {
  return (
    <div className="launcher-layout">
      <Outlet />
      <HomeReadyTasks />
    </div>
  );
}

function Home() {
  const api = useSharedApi();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [created, setCreated] = useState('');
  const [listings, setListings] = useState(0);
  useLayoutEffect(() => beginHomeLoad(), []);
  useEffect(() => {
    void (async () => {
      const reply = await api.delivery.listTasks({ game_id: '82' });
      await offerRecoveredDownload(api, Array.isArray(reply) ? (reply as DeliveryTask[]) : [], () => setListings((count) => count + 1));
    })();
  }, [api]);
  return (
    <section className="harness-home">
      <iframe title="沃恩拉力网主界面网页" src="/frame.html" onLoad={() => markHomeReady()} />
      <button type="button" onClick={() => setSettingsOpen(true)}>
        设置
      </button>
      <ReturnToLegacyAction />
      <Link to="/elsewhere">离开主页</Link>
      <output data-testid="created-task">{created}</output>
      <output data-testid="relisted">{listings}</output>
      <InstallSettingsDialog
        open={settingsOpen}
        gameId="82"
        dockBusy={false}
        onClose={() => setSettingsOpen(false)}
        onTaskCreated={(task) => setCreated(task.task_id)}
      />
    </section>
  );
}

function Elsewhere() {
  return <Link to="/home">回到主页</Link>;
}

createRoot(document.getElementById('root')!).render(
  <BrowserRouter>
    <ShellTree>
      <SignedIn />
      <Routes>
        <Route element={<Layout />}>
          <Route path="/home" element={<Home />} />
          <Route path="/elsewhere" element={<Elsewhere />} />
        </Route>
      </Routes>
    </ShellTree>
  </BrowserRouter>,
);
