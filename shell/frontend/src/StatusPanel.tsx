// The page panel of the migration and real-name pages: a header with the
// title, the summary and a pill holding the badge, then the page's content.
import type { ReactNode } from 'react';

export interface StatusPanelProps {
  title: ReactNode;
  summary: ReactNode;
  badge: ReactNode;
  children?: ReactNode;
}

export function StatusPanel({ title, summary, badge, children }: StatusPanelProps) {
  return (
    <section className="vw-status-panel">
      <header className="vw-status-panel-header">
        <div>
          <h1 className="vw-status-panel-title">{title}</h1>
          <p className="vw-status-panel-summary">{summary}</p>
        </div>
        <span className="vw-pill">{badge}</span>
      </header>
      {children}
    </section>
  );
}

/** The hero of a page panel: eyebrow, title, text and a row of pills. */
export function PageHero({ eyebrow, title, text, pills }: { eyebrow: string; title: ReactNode; text: ReactNode; pills: ReactNode[] }) {
  return (
    <div className="page-hero">
      <span className="page-eyebrow">{eyebrow}</span>
      <h2>{title}</h2>
      <p>{text}</p>
      <div className="page-pills">
        {pills.map((pill, i) => (
          <span key={i} className="vw-pill">
            {pill}
          </span>
        ))}
      </div>
    </div>
  );
}

export default StatusPanel;
