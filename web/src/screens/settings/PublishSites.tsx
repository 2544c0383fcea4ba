// The "Publish sites" card: one row per publishing site, signed in or not,
// and the sign-in form. Sign-ins and sign-outs run in turn with the other
// settings writes, because the core rewrites the settings record for them.
import { useState, type FormEvent } from 'react';
import { core, errorText } from '../../api';
import { useApp } from '../../stores/app';
import type { SettingsKeeper } from '../../stores/settingsSave';
import { SITES, type Site } from '../../tools';
import type { Settings } from '../../types';
import { Button } from '../../ui/Button';
import { withoutScheme } from './logic';

interface Props {
  settings: Settings | null;
  keeper: SettingsKeeper;
}

export function PublishSites({ settings, keeper }: Props) {
  return (
    <section className="card settings-section">
      <h2>Publish sites</h2>
      <p className="note">Sign in with an admin account to turn on 8 Publish, which makes a series on the site and uploads its episodes. With both signed in, Publish asks which site each series goes to. Passwords are kept in this computer&apos;s keychain.</p>
      {settings && SITES.map((site) => <SiteRow key={site.id} site={site} settings={settings} keeper={keeper} />)}
    </section>
  );
}

function SiteRow({ site, settings, keeper }: { site: Site } & Props & { settings: Settings }) {
  const signedIn = useApp((s) => s.publishSites.includes(site.id));
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const savedUrl = String(settings[site.urlSetting] ?? '');
  const savedEmail = String(settings[site.emailSetting] ?? '');
  const [url, setUrl] = useState(savedUrl || site.defaultUrl);
  const [email, setEmail] = useState(savedEmail);
  const [password, setPassword] = useState('');

  const openForm = () => {
    setUrl(savedUrl || site.defaultUrl);
    setEmail(savedEmail);
    setPassword('');
    setOpen(true);
  };

  const signIn = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || url.trim() === '' || email.trim() === '' || password === '') return;
    setBusy(true);
    setError(null);
    try {
      await keeper.around(async () => {
        await core.sorellaSignIn(site.id, url, email, password);
        await useApp.getState().refreshPublish();
      });
      setPassword('');
      setOpen(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const signOut = async () => {
    setBusy(true);
    try {
      await keeper.around(async () => {
        try {
          await core.sorellaSignOut(site.id);
        } catch (err) {
          // Kept for the sign-in form, the one place that shows a site's error.
          setError(errorText(err));
        }
        await useApp.getState().refreshPublish();
      });
    } catch (err) {
      useApp.getState().setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  if (open) {
    const id = `site-${site.id}`;
    return (
      <form className="key-card" onSubmit={(e) => void signIn(e)} aria-label={`Sign in to ${site.name}`}>
        <span className="site-name">{site.name}</span>
        <label className="field" htmlFor={`${id}-url`}>Site</label>
        <input id={`${id}-url`} className="input mono" type="url" spellCheck={false} value={url} onChange={(e) => setUrl(e.target.value)} />
        <label className="field" htmlFor={`${id}-email`}>Admin email</label>
        <input id={`${id}-email`} className="input" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
        <label className="field" htmlFor={`${id}-password`}>Password</label>
        <input id={`${id}-password`} className="input" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        {error && <p className="field-error" role="alert">{error}</p>}
        <div className="key-actions">
          <Button variant="quiet" onClick={() => setOpen(false)}>Cancel</Button>
          <Button type="submit" disabled={busy || url.trim() === '' || email.trim() === '' || password === ''}>
            {busy ? 'Signing in…' : 'Sign in'}
          </Button>
        </div>
      </form>
    );
  }
  if (signedIn) {
    const where = `${savedEmail} · ${withoutScheme(savedUrl)}`;
    return (
      <div className="path-row">
        <span className="site-name">{site.name}</span>
        <span className="chip" data-tone="ok">Signed in</span>
        <span className="mono path-text" title={where}>{where}</span>
        <Button variant="quiet" disabled={busy} onClick={() => void signOut()}>Sign out</Button>
      </div>
    );
  }
  return (
    <div className="path-row">
      <span className="site-name">{site.name}</span>
      <span className="chip">Not signed in</span>
      <Button variant="quiet" onClick={openForm}>Sign in</Button>
    </div>
  );
}
