import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { AppShellStoreProvider, useAppShellNotices } from '../app-shell-store/store';
import { createFakeHost } from '../../test/fake-host/fake-host';
import { SharedApiProvider } from '../platform/shared-api-context';
import { createSharedApi } from '../platform/shared-api';
import MigrationPage from './MigrationPage';

afterEach(() => {
  cleanup();
  delete window.__VORNW_HOST__;
});

function Notices() {
  return <output>{useAppShellNotices().map((n) => n.message).join('\n')}</output>;
}

describe('migration page', () => {
  it('names the dry-run report folder and no command to run', async () => {
    window.__VORNW_HOST__ = createFakeHost().host;
    render(
      <AppShellStoreProvider>
        <SharedApiProvider api={createSharedApi()}>
          <MemoryRouter initialEntries={['/migration/qq?source=qq']}>
            <Routes>
              <Route path="/migration/:provider" element={<MigrationPage />} />
            </Routes>
          </MemoryRouter>
        </SharedApiProvider>
        <Notices />
      </AppShellStoreProvider>,
    );
    expect(screen.getByText('开发者生成的 Dry-Run 报告固定写入 artifacts/migration-dry-run/latest/。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '查看 Dry-Run 指引' }));
    expect(screen.getByRole('status').textContent).toBe('Dry-Run 报告位于 vornw-platform-next/artifacts/migration-dry-run/latest/。');
    expect(document.body.textContent).not.toMatch(/npm|运行/);
  });
});
