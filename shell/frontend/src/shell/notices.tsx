// The notice stack: at most three, newest first. Every change of the list
// gives every notice a fresh timer; a notice whose timer ends is dismissed.
import { useEffect } from 'react';
import { Toast } from '../app-shell-store/ui-kit';
import { useAppShellDispatch, useAppShellNotices } from '../app-shell-store/store';

export const NOTICE_LIFETIME_MS = 3000;

/** Expires the notices; draws them only when `visible`. */
export function NoticeStack({ visible }: { visible: boolean }) {
  const notices = useAppShellNotices();
  const dispatch = useAppShellDispatch();
  useEffect(() => {
    const timers = notices.map((notice) =>
      setTimeout(() => dispatch({ type: 'notice/dismiss', id: notice.id }), NOTICE_LIFETIME_MS),
    );
    return () => timers.forEach(clearTimeout);
  }, [notices, dispatch]);
  if (!visible || notices.length === 0) return null;
  return (
    <div className="vw-notice-stack" role="status">
      {notices.map((notice) => (
        <Toast key={notice.id} tone={notice.tone === 'error' ? 'warning' : notice.tone}>
          {notice.message}
        </Toast>
      ))}
    </div>
  );
}
