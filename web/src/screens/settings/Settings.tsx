import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { core, errorText } from '../../api';
import { inShell, plugin, PluginCommand } from '../../bridge';
import { UpdatePanel } from '../../header/UpdatePanel';
import { ADDON_SIZE_TEXT, runAddon, useAddon, useAddonStatus } from '../../stores/addon';
import { useApp } from '../../stores/app';
import { keepSettings, type SettingsChange, type SettingsKeeper } from '../../stores/settingsSave';
import { PublishSites } from './PublishSites';
import type { KeyStatuses, PriceRow, Settings as SettingsRecord, ToolStatus } from '../../types';
import { Button } from '../../ui/Button';
import { KeyCard } from '../../ui/KeyCard';
import { KEY_TABLE } from '../../ui/keyTable';
import { useOpenEdit } from '../../ui/useOpenEdit';
import { editRate, toolDetail, unitWords, updateResult } from './logic';

export const UPDATE_HOST = 'updates.varnelle.app';

const showError = (e: unknown) => useApp.getState().setError(errorText(e));

/**
 * The record on screen and its saves. A change shows at once and is saved
 * whole in turn with every other settings write; once a save is answered the
 * films are read again, so a new films folder shows its films.
 */
function useSettingsRecord(): [SettingsRecord | null, Save, SettingsKeeper] {
  const [settings, setSettings] = useState<SettingsRecord | null>(null);
  const keeper = useMemo(() => keepSettings(setSettings), []);
  useEffect(() => {
    core.getSettings().then((s) => { if (keeper.current() === null) keeper.take(s); }, showError);
  }, [keeper]);
  const save = useCallback((change: SettingsChange) => {
    keeper.change(change).then(() => useApp.getState().refreshFilms(), showError);
  }, [keeper]);
  return [settings, save, keeper];
}

type Save = (change: SettingsChange) => void;

export function Settings() {
  const [keys, setKeys] = useState<KeyStatuses | null>(null);
  const [settings, save, keeper] = useSettingsRecord();
  const readKeys = useCallback(() => {
    core.keyStatuses().then(setKeys, showError);
  }, []);
  useEffect(readKeys, [readKeys]);

  return (
    <main className="settings">
      <h1>Settings</h1>
      <div className="settings-grid">
        <section className="card settings-section">
          <h2>API keys</h2>
          <p className="note">Kept in this computer&apos;s keychain. A key is never written into a project file, a log or this app&apos;s settings.</p>
          {keys && KEY_TABLE.map((row) => (
            <KeyCard key={row.id} id={row.id} saved={keys[row.id] === true} onChange={readKeys} />
          ))}
        </section>
        <div className="settings-col">
          <FilmsFolder settings={settings} save={save} />
          <PublishSites settings={settings} keeper={keeper} />
          <section className="card settings-section">
            <h2>Varnelle</h2>
            <p className="note">Updates come from {UPDATE_HOST}, signed, and install in place. Your films, keys and settings stay as they are.</p>
            <UpdatePanel />
          </section>
          <HelperPrograms />
          <OfflineAddon />
          <PaidRuns settings={settings} save={save} />
        </div>
      </div>
    </main>
  );
}

interface RecordProps {
  settings: SettingsRecord | null;
  save: Save;
}

function FilmsFolder({ settings, save }: RecordProps) {
  const change = async () => {
    if (!inShell || !settings) return;
    try {
      const chosen = await plugin<string | string[] | null>(PluginCommand.dialogOpen, {
        options: { directory: true, multiple: false, defaultPath: settings.library_dir },
      });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (dir) save((s) => ({ ...s, library_dir: dir }));
    } catch (e) {
      showError(e);
    }
  };
  return (
    <section className="card settings-section">
      <h2>Films folder</h2>
      <p className="note">Each film gets its own folder here. You can move or back up a film folder like any other.</p>
      {settings && (
        <div className="path-row">
          <span className="mono path-text" title={settings.library_dir}>{settings.library_dir}</span>
          <Button variant="quiet" onClick={() => void change()}>Change</Button>
        </div>
      )}
    </section>
  );
}

function HelperPrograms() {
  const [tools, setTools] = useState<ToolStatus[]>([]);
  const [busy, setBusy] = useState<{ name: string; kind: 'install' | 'update' } | null>(null);
  const [results, setResults] = useState<Record<string, string>>({});
  const read = useCallback(() => core.toolStatuses().then(setTools, showError), []);
  useEffect(() => { void read(); }, [read]);

  const run = async (tool: ToolStatus, kind: 'install' | 'update') => {
    if (busy) return;
    setBusy({ name: tool.name, kind });
    try {
      if (kind === 'update') {
        const after = await core.updateTool(tool.name);
        setResults((r) => ({ ...r, [tool.name]: updateResult(tool.version, after) }));
      } else {
        await core.installTool(tool.name);
      }
    } catch (e) {
      showError(e);
    }
    await read();
    setBusy(null);
  };

  return (
    <section className="card settings-section">
      <h2>Helper programs</h2>
      <p className="note">The tools that read, cut and join media. If one is missing, Install gets it for you: with Homebrew on a Mac, with winget on Windows. Update takes the newest version; yt-dlp needs one now and then when a video site changes.</p>
      <ul className="tool-list">
        {tools.map((tool) => {
          const mine = busy?.name === tool.name ? busy.kind : null;
          return (
            <li key={tool.name} className="tool-row">
              <span className="mono tool-row-name">{tool.name}</span>
              {tool.path
                ? <span className="chip" data-tone="ok">Found</span>
                : <span className="chip" data-tone="warn">Missing</span>}
              <span className="mono note ellipsis tool-detail" title={tool.path ?? undefined}>
                {toolDetail(tool, mine, results[tool.name])}
              </span>
              {tool.path ? (
                tool.name !== 'ffprobe' && (
                  <Button variant="quiet" disabled={busy !== null} onClick={() => void run(tool, 'update')}>
                    {mine === 'update' ? 'Updating…' : 'Update'}
                  </Button>
                )
              ) : (
                <Button disabled={busy !== null} onClick={() => void run(tool, 'install')}>
                  {mine === 'install' ? 'Installing…' : 'Install'}
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function OfflineAddon() {
  const status = useAddonStatus();
  const busy = useAddon((s) => s.busy);
  const error = useAddon((s) => s.error);
  const installed = status?.installed === true;
  const kind = installed ? 'update' : 'install';
  return (
    <section className="card settings-section">
      <h2>Offline add-on</h2>
      <p className="note">
        WhisperX transcribes and Demucs separates music from speech, both on this computer and free. It is never part of the app download. {ADDON_SIZE_TEXT} Speaker labels also need a Hugging Face token (above) and accepting the pyannote model licence.
      </p>
      <div className="path-row">
        {installed
          ? <span className="chip" data-tone="ok">Installed</span>
          : <span className="chip" data-tone="warn">Not installed</span>}
        {status && <span className="mono path-text" title={status.dir}>{status.dir}</span>}
        <Button variant={installed ? 'quiet' : 'secondary'} disabled={busy !== null} onClick={() => void runAddon(kind)}>
          {installed ? (busy === 'update' ? 'Updating…' : 'Update') : (busy === 'install' ? 'Installing…' : 'Install')}
        </Button>
      </div>
      {busy === 'install' && <p className="note">Installing. Keep the app open: this downloads a few GB.</p>}
      {busy === 'update' && <p className="note">Updating WhisperX and Demucs to their newest versions.</p>}
      {error && <p className="field-error" role="alert">{error}</p>}
      <p className="note">It turns on WhisperX and &quot;Strip music first&quot; in 2 Transcribe, and &quot;Split from the video&apos;s own sound&quot; in 5 Combine. Delete its folder to remove it.</p>
    </section>
  );
}

function PaidRuns({ settings, save }: RecordProps) {
  const [prices, setPrices] = useState<PriceRow[]>([]);
  useEffect(() => {
    core.priceTable().then(setPrices, showError);
  }, []);
  return (
    <section className="card settings-section">
      <h2>Paid runs</h2>
      <label className="check">
        <input
          type="checkbox" disabled={!settings} checked={(settings?.dont_ask_under_usd ?? 0) > 0}
          onChange={(e) => { const on = e.target.checked; save((s) => ({ ...s, dont_ask_under_usd: on ? 1 : 0 })); }}
        />
        Don&apos;t ask before runs under $1
      </label>
      <p className="note">Every other paid run shows its estimated cost and waits for you.</p>
      <ul className="rate-list">
        {prices.map((row) => <RateRow key={row.engine} row={row} settings={settings} save={save} />)}
      </ul>
    </section>
  );
}

function RateRow({ row, settings, save }: RecordProps & { row: PriceRow }) {
  const [error, setError] = useState<string | null>(null);
  const own = settings?.rates[row.engine];
  const shown = own ?? row.usd;
  const words = unitWords(row.unit);
  const errorId = `rate-error-${row.engine}`;

  const leave = (input: HTMLInputElement) => {
    if (!settings) return;
    const edit = editRate(settings.rates, row, input.value, input.validity.badInput);
    if ('error' in edit) {
      setError(edit.error);
      return;
    }
    setError(null);
    const text = input.value;
    save((s) => {
      const again = editRate(s.rates, row, text);
      return 'rates' in again ? { ...s, rates: again.rates } : s;
    });
  };
  // A rate typed and not yet left is kept when the screen goes or the studio ends.
  const field = useRef<HTMLInputElement>(null);
  useOpenEdit(() => {
    const input = field.current;
    if (input && input.value !== String(input.defaultValue)) leave(input);
  });

  return (
    <li className="rate-row">
      <span className="rate-name">{row.label}</span>
      <label className="rate-input">
        <span className="sr-only">{row.label} price in dollars per {words.long}</span>
        <span aria-hidden="true">$</span>
        <input
          // Drawn afresh whenever the shown value changes.
          key={shown} ref={field}
          className="input mono" type="number" min={0} step={0.01} defaultValue={shown}
          aria-invalid={error ? true : undefined} aria-describedby={error ? errorId : undefined}
          onBlur={(e) => leave(e.currentTarget)}
        />
      </label>
      <span className="note">per {words.short}</span>
      <span className="note">{own !== undefined ? 'Your rate' : `Listed rate on ${row.listed_on}`}</span>
      {error && <p className="field-error rate-error" id={errorId} role="alert">{error}</p>}
    </li>
  );
}
