// The group key and the sealing of clips, byte for byte as the desktop does it:
// keys derived by HMAC-SHA-256 over fixed labels, AES-256-GCM with the tag appended,
// HMAC-SHA-256 fingerprints. The labels are part of the wire format.
import { fromBase64, toBase64, toBase64Url } from './base64';
import type { EncryptedClip, SealedFields } from './clip';

export const LABELS = {
  room: 'dovrel-room-token-v1',
  enc: 'dovrel-enc-v1',
  mac: 'dovrel-mac-v1',
} as const;

const KEY_BYTES = 32;
const NONCE_BYTES = 12;
const TAG_BYTES = 16;

const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

/** Raised for a malformed key or a clip that does not open; never carries key material. */
export class CryptoError extends Error {
  override name = 'CryptoError';
}

async function hmac(key: Uint8Array<ArrayBuffer>, message: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  const hmacKey = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await crypto.subtle.sign('HMAC', hmacKey, message));
}

export class PairingKey {
  readonly bytes: Uint8Array<ArrayBuffer>;

  constructor(bytes: Uint8Array) {
    if (bytes.length !== KEY_BYTES) {
      throw new CryptoError(`master key must be 32 bytes, got ${bytes.length}`);
    }
    this.bytes = new Uint8Array(bytes);
  }

  static generate(): PairingKey {
    return new PairingKey(crypto.getRandomValues(new Uint8Array(KEY_BYTES)));
  }

  /** The pasted or scanned text: surrounding white space is ignored. */
  static fromQrPayload(text: string): PairingKey {
    const bytes = fromBase64(text.trim());
    if (!bytes) throw new CryptoError('the key is not base64');
    return new PairingKey(bytes);
  }

  toQrPayload(): string {
    return toBase64(this.bytes);
  }

  async roomToken(): Promise<string> {
    return toBase64Url(await hmac(this.bytes, utf8.encode(LABELS.room)));
  }

  cryptoBox(): Promise<CryptoBox> {
    return CryptoBox.fromMasterKey(this.bytes);
  }
}

export class CryptoBox {
  private constructor(
    private readonly _encKey: CryptoKey,
    private readonly _macKey: CryptoKey,
  ) {}

  static async fromMasterKey(master: Uint8Array<ArrayBuffer>): Promise<CryptoBox> {
    if (master.length !== KEY_BYTES) {
      throw new CryptoError(`master key must be 32 bytes, got ${master.length}`);
    }
    const encBytes = await hmac(master, utf8.encode(LABELS.enc));
    const macBytes = await hmac(master, utf8.encode(LABELS.mac));
    // Neither derived key can be read back out of WebCrypto.
    const encKey = await crypto.subtle.importKey('raw', encBytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    const macKey = await crypto.subtle.importKey('raw', macBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    encBytes.fill(0);
    macBytes.fill(0);
    return new CryptoBox(encKey, macKey);
  }

  async fingerprint(plaintext: string): Promise<string> {
    return toBase64(new Uint8Array(await crypto.subtle.sign('HMAC', this._macKey, utf8.encode(plaintext))));
  }

  /** A sealed text clip without a device name; callers set kind, mime and device. */
  async seal(plaintext: string, source: string): Promise<EncryptedClip> {
    const iv = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, this._encKey, utf8.encode(plaintext));
    return {
      ciphertext: toBase64(new Uint8Array(sealed)),
      iv: toBase64(iv),
      hash: await this.fingerprint(plaintext),
      source,
      device: '',
      kind: 'text',
      mime: '',
    };
  }

  async open(clip: SealedFields): Promise<string> {
    const sealed = fromBase64(clip.ciphertext);
    const iv = fromBase64(clip.iv);
    if (!sealed || !iv) throw new CryptoError('clip is not base64');
    if (sealed.length < TAG_BYTES) throw new CryptoError('ciphertext shorter than GCM MAC');
    if (iv.length !== NONCE_BYTES) throw new CryptoError('nonce is not 12 bytes');
    let plain: ArrayBuffer;
    try {
      plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, this._encKey, sealed);
    } catch {
      throw new CryptoError('clip does not open under this key');
    }
    try {
      return strictUtf8.decode(plain);
    } catch {
      throw new CryptoError('clip is not UTF-8');
    }
  }

  /** All or nothing: the first clip that does not open fails the batch. */
  openAll(clips: readonly SealedFields[]): Promise<string[]> {
    return Promise.all(clips.map((clip) => this.open(clip)));
  }
}
