import { Button } from './Button';
import { Icon } from './Icon';

export interface FittingFile {
  key: string;
  name: string;
  note: string;
  onUse: () => void;
}

interface Props {
  title: string;
  body: string;
  dragging: boolean;
  onChoose: () => void;
  files?: FittingFile[];
}

/**
 * Shown while a tool has nothing to work on. The area takes no drop itself:
 * a file dropped anywhere on the window becomes a film and is selected.
 */
export function DropCard({ title, body, dragging, onChoose, files = [] }: Props) {
  return (
    <div className="no-file">
      <div className="drop-big" data-over={dragging ? '' : undefined}>
        <Icon name="upload" size={34} stroke={1.6} />
        <h2 className="drop-title">{title}</h2>
        <p className="muted">{body}</p>
        <Button variant="primary" size="lg" onClick={onChoose}>Choose a file</Button>
      </div>
      {files.length > 0 && (
        <>
          <h3 className="no-file-head">Or use a file you already have</h3>
          <ul className="fitting">
            {files.map((f) => (
              <li key={f.key}>
                <div className="fitting-text">
                  <span className="mono ellipsis" title={f.name}>{f.name}</span>
                  <span className="note">{f.note}</span>
                </div>
                <Button onClick={f.onUse}>Use</Button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
