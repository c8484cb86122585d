import { useEffect, useState } from 'preact/hooks';
import { PairingKey } from '../core/crypto';
import { modeName, parseSyncMode, sendsIn, SYNC_MODES, type SyncMode } from '../core/syncMode';
import { formatLimit, IMAGE_LIMIT_CHOICES, type SyncKinds } from '../core/syncKinds';
import { FILE_LIMIT_CHOICES, formatFileLimit } from '../core/files';
import { ClipController } from '../app/controller';
import * as db from '../app/db';
import { defaultDeviceName, newDeviceId } from '../app/device';
import { HomePage } from './Home';
import { PairingPage } from './Pairing';
import { QrCode } from './Qr';
import { ConfirmDialog, Sheet } from './Dialogs';

type Theme = 'light' | 'dark' | 'system';

function applyTheme(theme: Theme) {
  if (theme === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
}

interface Session {
  key: PairingKey;
  controller: ClipController;
}

export function App() {
  const [loaded, setLoaded] = useState(false);
  const [session, setSession] = useState<Session | null>(null);
  const [state, setState] = useState(session?.controller.state);
  const [deviceName, setDeviceName] = useState(defaultDeviceName(navigator.userAgent));
  const [theme, setTheme] = useState<Theme>('system');
  const [settings, setSettings] = useState(false);
  const [toastText, setToastText] = useState('');

  const toast = (text: string) => {
    setToastText(text);
    setTimeout(() => setToastText((t) => (t === text ? '' : t)), 2500);
  };

  const start = async (key: PairingKey, name: string) => {
    const id = (await db.getSetting(db.settingKeys.deviceId)) ?? newDeviceId();
    await db.setSetting(db.settingKeys.deviceId, id);
    let currentName = name;
    const controller = await ClipController.start(key, id, () => currentName);
    controller.subscribe(() => setState(controller.state));
    setState(controller.state);
    setSession({ key, controller });
    setDeviceName(name);
    return (next: string) => (currentName = next);
  };

  const [rename, setRename] = useState<((name: string) => void) | null>(null);

  useEffect(() => {
    void (async () => {
      const storedTheme = await db.getSetting(db.settingKeys.themeMode);
      const t: Theme = storedTheme === 'light' || storedTheme === 'dark' ? storedTheme : 'system';
      setTheme(t);
      applyTheme(t);
      const name = (await db.getSetting(db.settingKeys.deviceName)) ?? defaultDeviceName(navigator.userAgent);
      setDeviceName(name);
      const payload = await db.getSetting(db.settingKeys.masterKey);
      if (payload !== null) {
        try {
          const setter = await start(PairingKey.fromQrPayload(payload), name);
          setRename(() => setter);
        } catch {
          // A damaged stored key is as good as none: pairing starts again.
          await db.deleteSetting(db.settingKeys.masterKey);
        }
      }
      const shared = new URLSearchParams(location.search).get('shared');
      if (shared !== null) {
        history.replaceState(null, '', location.pathname);
        // Under a mode that sends nothing the share comes back into the send box, with the reason.
        if (shared !== '0' && sendsIn(parseSyncMode(await db.getSetting(db.settingKeys.syncMode)))) toast('Shared to Dovrel: it goes out when connected');
      }
      setLoaded(true);
    })();
  }, []);

  useEffect(() => {
    if (!session) return;
    const wake = () => session.controller.wake();
    let hiddenAt = 0;
    const visible = () => {
      if (document.visibilityState === 'hidden') {
        hiddenAt = Date.now();
      } else if (Date.now() - hiddenAt > 30_000) {
        session.controller.refresh();
      } else {
        wake();
      }
    };
    window.addEventListener('online', wake);
    document.addEventListener('visibilitychange', visible);
    return () => {
      window.removeEventListener('online', wake);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [session]);

  if (!loaded) return <main class="page" />;

  if (!session || !state) {
    return (
      <PairingPage
        defaultName={deviceName}
        onPaired={async (key, name) => {
          await db.setSetting(db.settingKeys.masterKey, key.toQrPayload());
          await db.setSetting(db.settingKeys.deviceName, name);
          const setter = await start(key, name);
          setRename(() => setter);
        }}
      />
    );
  }

  return (
    <>
      <HomePage controller={session.controller} state={state} onSettings={() => setSettings(true)} toast={toast} />
      {settings && (
        <SettingsSheet
          session={session}
          deviceName={deviceName}
          theme={theme}
          mode={state.mode}
          onMode={(m) => void session.controller.setMode(m)}
          kinds={state.kinds}
          onKinds={(k) => void session.controller.setKinds(k)}
          fileLimit={state.fileLimit}
          onFileLimit={(limit) => void session.controller.setFileLimit(limit)}
          onClose={() => setSettings(false)}
          onRename={async (name) => {
            setDeviceName(name);
            rename?.(name);
            await db.setSetting(db.settingKeys.deviceName, name);
          }}
          onTheme={async (t) => {
            setTheme(t);
            applyTheme(t);
            await db.setSetting(db.settingKeys.themeMode, t);
          }}
          onUnpair={async () => {
            session.controller.dispose();
            await db.deleteSetting(db.settingKeys.masterKey);
            await db.clearQueue();
            await db.clearHistoryCaches();
            setSettings(false);
            setSession(null);
            setState(undefined);
          }}
          toast={toast}
        />
      )}
      {toastText && (
        <div class="toast" role="status">
          {toastText}
        </div>
      )}
    </>
  );
}

interface SettingsProps {
  session: Session;
  deviceName: string;
  theme: Theme;
  mode: SyncMode;
  onMode: (mode: SyncMode) => void;
  kinds: SyncKinds;
  onKinds: (kinds: SyncKinds) => void;
  fileLimit: number;
  onFileLimit: (limit: number) => void;
  onClose: () => void;
  onRename: (name: string) => void;
  onTheme: (theme: Theme) => void;
  onUnpair: () => void;
  toast: (text: string) => void;
}

function SettingsSheet({ session, deviceName, theme, mode, onMode, kinds, onKinds, fileLimit, onFileLimit, onClose, onRename, onTheme, onUnpair, toast }: SettingsProps) {
  const [name, setName] = useState(deviceName);
  const [showKey, setShowKey] = useState(false);
  const [unpairing, setUnpairing] = useState(false);
  const [digest, setDigest] = useState('');
  const [notify, setNotify] = useState(typeof Notification !== 'undefined' ? Notification.permission : 'denied');

  useEffect(() => {
    // The digest of the page as this browser received it, to compare with the published one.
    void fetch(import.meta.env.BASE_URL, { cache: 'no-store' })
      .then((r) => r.arrayBuffer())
      .then((bytes) => crypto.subtle.digest('SHA-256', bytes))
      .then((hash) => setDigest([...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('')))
      .catch(() => setDigest('unavailable offline'));
  }, []);

  const payload = session.key.toQrPayload();
  return (
    <Sheet title="Settings" onClose={onClose}>
      <label class="field">
        <span class="section-label">THIS DEVICE'S NAME</span>
        <input value={name} maxLength={64} onInput={(e) => setName(e.currentTarget.value)} onBlur={() => name.trim() && onRename(name.trim())} />
      </label>
      <div class="field" role="radiogroup" aria-labelledby="syncing-label">
        <span class="section-label" id="syncing-label">
          SYNCING
        </span>
        {SYNC_MODES.map((m) => (
          <label class="choice">
            <input type="radio" name="sync-mode" id={`mode-${m}`} value={m} checked={mode === m} onChange={() => onMode(m)} />
            {modeName(m)}
          </label>
        ))}
      </div>
      <div class="field">
        <span class="section-label">WHAT SYNCS</span>
        <label class="choice">
          <input type="checkbox" id="sync-texts" checked={kinds.texts} onChange={(e) => onKinds({ ...kinds, texts: e.currentTarget.checked })} />
          Sync texts
        </label>
        <label class="choice">
          <input type="checkbox" id="sync-images" checked={kinds.images} onChange={(e) => onKinds({ ...kinds, images: e.currentTarget.checked })} />
          Sync images
        </label>
        <label class="choice">
          Send images up to
          <select
            id="image-limit"
            disabled={!kinds.images}
            value={String(kinds.imageLimit)}
            onChange={(e) => onKinds({ ...kinds, imageLimit: Number(e.currentTarget.value) })}
          >
            {IMAGE_LIMIT_CHOICES.map((limit) => (
              <option value={String(limit)}>{formatLimit(limit)}</option>
            ))}
          </select>
        </label>
        <label class="choice">
          Send files up to
          <select id="file-limit" value={String(fileLimit)} onChange={(e) => onFileLimit(Number(e.currentTarget.value))}>
            {FILE_LIMIT_CHOICES.map((limit) => (
              <option value={String(limit)}>{formatFileLimit(limit)}</option>
            ))}
          </select>
        </label>
        <p class="muted small">Clips of a kind switched off still show in the history but are not offered here. A larger image waits here until you send it.</p>
      </div>
      <div class="field">
        <span class="section-label">APPEARANCE</span>
        <div class="row segmented">
          {(['light', 'dark', 'system'] as const).map((t) => (
            <button class={`button ${theme === t ? 'primary' : ''}`} aria-pressed={theme === t} onClick={() => onTheme(t)}>
              {t === 'light' ? 'Light' : t === 'dark' ? 'Dark' : 'System'}
            </button>
          ))}
        </div>
      </div>
      {notify !== 'granted' && notify !== 'denied' && (
        <button class="button" onClick={() => void Notification.requestPermission().then(setNotify)}>
          Tell me when a clip arrives while Dovrel is hidden
        </button>
      )}
      <div class="field">
        <span class="section-label">PAIRING</span>
        {showKey ? (
          <div class="panel">
            <p>Scan this on your other device, or paste the key:</p>
            <QrCode payload={payload} label="qr code" />
            <code class="key">{payload}</code>
            <button class="button" onClick={() => void navigator.clipboard.writeText(payload).then(() => toast('Key copied'))}>
              Copy key
            </button>
          </div>
        ) : (
          <button class="button" id="add-device" onClick={() => setShowKey(true)}>
            Add another device
          </button>
        )}
        <button class="button danger" id="unpair" onClick={() => setUnpairing(true)}>
          Unpair this device
        </button>
      </div>
      <div class="field about">
        <span class="section-label">ABOUT</span>
        <p>
          Clips are sealed in this browser with your group key before they leave it; the relay sees only sealed data. But the relay also serves this
          page, so whoever runs it could change the page. The page is locked to its own files and its own server (Content-Security-Policy, no
          third-party resources, hashed files with integrity checks). Compare this page's digest with the one published for this release:
        </p>
        <code class="key" id="digest">{digest || '…'}</code>
        <p>Or, on a computer with Dovrel, check that this page is a signed release, unchanged:</p>
        <code class="key" id="verify-web">dovrel-cli verify-web {location.origin + location.pathname}</code>
      </div>
      {unpairing && (
        <ConfirmDialog
          request={{
            title: 'Unpair this device?',
            message:
              'The key will be removed from this device, and so will the history kept on it. This browser stops syncing; your other devices keep the history.',
            button: 'Unpair',
            onConfirm: onUnpair,
          }}
          onClose={() => setUnpairing(false)}
        />
      )}
    </Sheet>
  );
}
