import { useState } from 'preact/hooks';
import { PairingKey } from '../core/crypto';
import { QrCode } from './Qr';
import { Scanner } from './Scanner';

/** First use: the key (pasted, scanned or new) and the name the other devices will see. */
export function PairingPage({ defaultName, onPaired }: { defaultName: string; onPaired: (key: PairingKey, name: string) => void }) {
  const [text, setText] = useState('');
  const [name, setName] = useState(defaultName);
  const [error, setError] = useState('');
  const [fresh, setFresh] = useState<PairingKey | null>(null);
  const [scanning, setScanning] = useState(false);

  const pair = (payload: string) => {
    let key: PairingKey;
    try {
      key = PairingKey.fromQrPayload(payload);
    } catch {
      setError('That is not a Dovrel key. Copy it again from your other device.');
      return;
    }
    onPaired(key, name.trim() || defaultName);
  };

  return (
    <main class="page pairing">
      <header class="brand">
        <img src={`${import.meta.env.BASE_URL}icon-192.png`} alt="" width={40} height={40} />
        <h1>Dovrel</h1>
      </header>
      <p class="lead">Pair this browser with your other devices: scan the QR code shown on one of them, or paste its key.</p>
      <label class="field">
        <span class="section-label">THIS DEVICE'S NAME</span>
        <input id="device-name" value={name} maxLength={64} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      {fresh ? (
        <section class="panel">
          <p>Scan this on your other device, or paste the key:</p>
          <QrCode payload={fresh.toQrPayload()} label="qr code" />
          <code class="key" id="new-key">{fresh.toQrPayload()}</code>
          <button class="button primary" id="use-new-key" onClick={() => onPaired(fresh, name.trim() || defaultName)}>
            Use this key
          </button>
        </section>
      ) : scanning ? (
        <Scanner onText={(t) => (setScanning(false), pair(t))} onClose={() => setScanning(false)} />
      ) : (
        <section class="panel">
          <label class="field">
            <span class="section-label">KEY</span>
            <textarea
              id="key-input"
              rows={2}
              autoComplete="off"
              spellcheck={false}
              placeholder="Paste the key from another device"
              value={text}
              onInput={(e) => (setText(e.currentTarget.value), setError(''))}
            />
          </label>
          {error && <p class="error" role="alert">{error}</p>}
          <div class="row">
            <button class="button primary" id="pair" disabled={text.trim() === ''} onClick={() => pair(text)}>
              Pair
            </button>
            <button class="button" onClick={() => setScanning(true)}>
              Scan QR code
            </button>
          </div>
          <button class="link" id="generate" onClick={() => setFresh(PairingKey.generate())}>
            Generate a new key
          </button>
        </section>
      )}
    </main>
  );
}
