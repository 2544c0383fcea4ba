// The frame every tool screen stands in: the strip across the top, an
// optional banner, and three columns (settings, the work, details).
import type { ReactNode } from 'react';
import { FileName } from './FileName';

interface FrameProps {
  strip: ReactNode;
  banner?: ReactNode;
  left?: ReactNode;
  center?: ReactNode;
  right?: ReactNode;
  /** A language code for the whole screen ("km" sets every text in the Khmer face). */
  lang?: string;
}

export function ToolFrame({ strip, banner, left, center, right, lang }: FrameProps) {
  return (
    <main className="tool" lang={lang}>
      {strip}
      {banner}
      <div className="tool-body">
        <aside className="panel panel-left" aria-label="Settings">{left}</aside>
        <section className="work">{center}</section>
        <aside className="panel panel-right" aria-label="Details">{right}</aside>
      </div>
    </main>
  );
}

function Arrow() {
  return (
    <svg className="strip-arrow" width="28" height="12" viewBox="0 0 28 12" fill="none" stroke="currentColor"
      strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M2 6h23M20 2l5 4-5 4" />
    </svg>
  );
}

interface StripProps {
  input: ReactNode;
  title: string;
  output: ReactNode;
  status?: ReactNode;
  secondary?: ReactNode;
  primary?: ReactNode;
}

/** What goes in, the tool, what comes out, the state of the work and the buttons that move it on. */
export function ToolStrip({ input, title, output, status, secondary, primary }: StripProps) {
  return (
    <div className="strip">
      {input}
      <Arrow />
      <h1 className="strip-title">{title}</h1>
      <Arrow />
      {output}
      <div className="strip-status">{status}</div>
      {secondary}
      {primary}
    </div>
  );
}

interface PortProps {
  side: 'in' | 'out';
  file?: string | null;
  film?: string | null;
  facts?: ReactNode;
  action?: ReactNode;
}

export function Port({ side, file, film, facts, action }: PortProps) {
  let holds: ReactNode;
  if (file && film) holds = <span className="port-film" title={file}>{film}</span>;
  else if (file) holds = <FileName name={file} max={30} />;
  else holds = <span className="muted">{side === 'in' ? 'No file yet' : 'Not made yet'}</span>;
  return (
    <div className="port">
      <span className="port-label mono">{side === 'in' ? 'IN' : 'OUT'}</span>
      {holds}
      {facts !== undefined && facts !== null && facts !== '' && <span className="port-facts">{facts}</span>}
      {action}
    </div>
  );
}
