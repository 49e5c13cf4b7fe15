// The side actions of the home view ("快捷入口"): the account menu, the
// customer-service and match-record pages, and the return to the legacy client.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useAppShellDispatch } from '../app-shell-store/store';
import { invoke } from '../host/core';
import { ReturnToLegacyAction } from '../legacy-install';
import { addresses } from '../settings';
import { getSourceConfig, isPartnerChannel } from '../source-config';

function openPage(url: string) {
  invoke('shell_open_external_url', { url }).catch((error) => console.warn('[vornw-launcher] 打开快捷入口失败', url, error));
}

export default function HomeSideActions() {
  const [partner, setPartner] = useState<boolean | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const accountButton = useRef<HTMLButtonElement>(null);
  const dispatch = useAppShellDispatch();
  const navigate = useNavigate();
  useEffect(() => {
    let live = true;
    void getSourceConfig().then((config) => live && setPartner(isPartnerChannel(config)));
    return () => {
      live = false;
    };
  }, []);
  // Escape folds the open menu and gives the focus back to its button.
  useEffect(() => {
    if (!menuOpen) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      setMenuOpen(false);
      accountButton.current?.focus({ preventScroll: true });
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [menuOpen]);
  const switchAccount = () => {
    setMenuOpen(false);
    dispatch({ type: 'session/cleared' });
    navigate('/login');
  };
  return (
    <nav className="launcher-side-actions" aria-label="快捷入口">
      {partner === false ? (
        <>
          <div className="launcher-side-account">
            <button
              ref={accountButton}
              type="button"
              className="launcher-side-action"
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((open) => !open)}
            >
              账号
            </button>
            {menuOpen ? (
              <div className="launcher-side-menu" role="menu">
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMenuOpen(false);
                    openPage(addresses().accountCentre);
                  }}
                >
                  账号中心
                </button>
                <button type="button" role="menuitem" onClick={switchAccount}>
                  切换账号
                </button>
              </div>
            ) : null}
          </div>
          <button type="button" className="launcher-side-action" onClick={() => openPage(addresses().customerService)}>
            客服中心
          </button>
          <button type="button" className="launcher-side-action" onClick={() => openPage(addresses().matchRecords)}>
            战绩查询
          </button>
        </>
      ) : null}
      <ReturnToLegacyAction />
    </nav>
  );
}
