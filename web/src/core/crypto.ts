// The group key and the sealing of clips, byte for byte as the desktop does it:
// keys derived by HMAC-SHA-256 over fixed labels, AES-256-GCM with the tag appended,
// HMAC-SHA-256 fingerprints. The labels are part of the wire format.
import { fromBase64, toBase64, toBase64Url } from './base64';
import type { EncryptedClip, RemoteClip, SealedFields } from './clip';
import { pack, packFiles, unpack, type ClipDetails } from './envelope';
import { unpackFiles, type FileEntry } from './files';

export const LABELS = {
  room: 'dovrel-room-token-v1',
  /** The room that holds the group's pinned clips: to the relay, just another room. */
  pins: 'dovrel-pins-token-v1',
  enc: 'dovrel-enc-v1',
  mac: 'dovrel-mac-v1',
  /**
   * The key of clips that seal their details: a key of its own, so a client that knows
   * only the older form fails to open such a clip and leaves it out, instead of taking the
   * padded details for the content.
   */
  sealed: 'dovrel-enc-v2',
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

  async pinsRoomToken(): Promise<string> {
    return toBase64Url(await hmac(this.bytes, utf8.encode(LABELS.pins)));
  }

  cryptoBox(): Promise<CryptoBox> {
    return CryptoBox.fromMasterKey(this.bytes);
  }
}

/** What sealing files takes: the key, the nonce, the details and the content (packFiles'). */
export interface SealRequest {
  readonly key: CryptoKey;
  readonly iv: Uint8Array<ArrayBuffer>;
  readonly details: ClipDetails;
  readonly content: Uint8Array<ArrayBuffer>;
}

/** Seals files to their ciphertext's base64; may run where the request is sent (a worker). */
export type Sealer = (request: SealRequest) => Promise<string>;

/** Sealing on this thread, as a worker does it. */
export async function sealInPlace({ key, iv, details, content }: SealRequest): Promise<string> {
  const packed = packFiles(details, content);
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, packed);
  return toBase64(new Uint8Array(sealed));
}

/** A clip opened: with the details its seal held (or, for the older form, its clear ones). */
export interface OpenedClip {
  readonly clip: RemoteClip;
  /** For files: their names as sent, one a line (what the history is searched by). */
  readonly text: string;
  /** The files of a clip of the files form, as sent: their names are not yet made safe. */
  readonly files?: readonly FileEntry[];
}

/**
 * Seals with the details (sender, device name, kind, media type) inside the seal, padded
 * to a size class; in clear only the ciphertext, nonce and fingerprint. Clips of the older
 * form, details in clear and sealed under the `enc` key, still open. A clip's form is told
 * by its clear sender: the older form always names one, the sealed form never does.
 */
export class CryptoBox {
  private constructor(
    private readonly _encKey: CryptoKey,
    private readonly _sealedKey: CryptoKey,
    private readonly _macKey: CryptoKey,
  ) {}

  static async fromMasterKey(master: Uint8Array<ArrayBuffer>): Promise<CryptoBox> {
    if (master.length !== KEY_BYTES) {
      throw new CryptoError(`master key must be 32 bytes, got ${master.length}`);
    }
    const encBytes = await hmac(master, utf8.encode(LABELS.enc));
    const sealedBytes = await hmac(master, utf8.encode(LABELS.sealed));
    const macBytes = await hmac(master, utf8.encode(LABELS.mac));
    // No derived key can be read back out of WebCrypto.
    const aes = (bytes: Uint8Array<ArrayBuffer>) =>
      crypto.subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    const encKey = await aes(encBytes);
    const sealedKey = await aes(sealedBytes);
    const macKey = await crypto.subtle.importKey('raw', macBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    encBytes.fill(0);
    sealedBytes.fill(0);
    macBytes.fill(0);
    return new CryptoBox(encKey, sealedKey, macKey);
  }

  /** Of a text's UTF-8, or of files' content bytes as they are. */
  async fingerprint(content: string | Uint8Array<ArrayBuffer>): Promise<string> {
    const bytes = typeof content === 'string' ? utf8.encode(content) : content;
    return toBase64(new Uint8Array(await crypto.subtle.sign('HMAC', this._macKey, bytes)));
  }

  /** A clip sealed with these details, which travel only inside the seal. */
  async sealClip(plaintext: string, details: ClipDetails): Promise<EncryptedClip> {
    const iv = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const packed = pack(details, plaintext);
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, this._sealedKey, packed);
    packed.fill(0);
    return {
      ciphertext: toBase64(new Uint8Array(sealed)),
      iv: toBase64(iv),
      hash: await this.fingerprint(plaintext),
      source: '',
      device: '',
      kind: '',
      mime: '',
    };
  }

  /**
   * Files sealed as one clip; `content` is what packFiles wrote and its fingerprint is over
   * it. `sealer` may take the content away (to a worker): it is not used after.
   */
  async sealFiles(content: Uint8Array<ArrayBuffer>, details: ClipDetails, sealer: Sealer = sealInPlace): Promise<EncryptedClip> {
    const iv = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const hash = await this.fingerprint(content);
    const ciphertext = await sealer({ key: this._sealedKey, iv, details, content });
    return { ciphertext, iv: toBase64(iv), hash, source: '', device: '', kind: '', mime: '' };
  }

  /** A text clip from `source` without a device name. */
  seal(plaintext: string, source: string): Promise<EncryptedClip> {
    return this.sealClip(plaintext, { source, device: '', kind: 'text', mime: '' });
  }

  /**
   * The clip opened, with its details. Refused (CryptoError) when it does not open, its
   * padding is malformed, or its content does not have its fingerprint.
   */
  async openClip(clip: RemoteClip): Promise<OpenedClip> {
    if (clip.source !== '') {
      const text = await this._decrypt(this._encKey, clip);
      await this._checkFingerprint(text, clip.hash);
      return { clip, text };
    }
    const padded = await this._decryptBytes(this._sealedKey, clip);
    let opened;
    let files: FileEntry[] | undefined;
    try {
      opened = unpack(padded);
      if (opened.files) files = unpackFiles(opened.files);
    } catch (error) {
      throw new CryptoError((error as Error).message);
    } finally {
      // Files stay where they are: their entries are views into these bytes.
      if (!files) padded.fill(0);
    }
    if (opened.files) {
      await this._checkFingerprint(opened.files as Uint8Array<ArrayBuffer>, clip.hash);
      return { clip: { ...clip, ...opened.details }, text: files!.map((f) => f.name).join('\n'), files };
    }
    await this._checkFingerprint(opened.plaintext, clip.hash);
    return { clip: { ...clip, ...opened.details }, text: opened.plaintext };
  }

  /** All or nothing: the first clip that does not open fails the batch. */
  openAllClips(clips: readonly RemoteClip[]): Promise<OpenedClip[]> {
    return Promise.all(clips.map((clip) => this.openClip(clip)));
  }

  /**
   * The plaintext alone. A clip that names no sender in clear is of the sealed form;
   * anything else (the known answers' bare fields included) opens as the older form.
   */
  async open(clip: SealedFields & { source?: string; hash?: string }): Promise<string> {
    if (clip.source === '') return (await this.openClip(clip as RemoteClip)).text;
    return this._decrypt(this._encKey, clip);
  }

  /** All or nothing: the first clip that does not open fails the batch. */
  openAll(clips: readonly (SealedFields & { source?: string; hash?: string })[]): Promise<string[]> {
    return Promise.all(clips.map((clip) => this.open(clip)));
  }

  private async _decryptBytes(key: CryptoKey, clip: SealedFields): Promise<Uint8Array<ArrayBuffer>> {
    const sealed = fromBase64(clip.ciphertext);
    const iv = fromBase64(clip.iv);
    if (!sealed || !iv) throw new CryptoError('clip is not base64');
    if (sealed.length < TAG_BYTES) throw new CryptoError('ciphertext shorter than GCM MAC');
    if (iv.length !== NONCE_BYTES) throw new CryptoError('nonce is not 12 bytes');
    try {
      return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, sealed));
    } catch {
      throw new CryptoError('clip does not open under this key');
    }
  }

  private async _decrypt(key: CryptoKey, clip: SealedFields): Promise<string> {
    const plain = await this._decryptBytes(key, clip);
    try {
      return strictUtf8.decode(plain);
    } catch {
      throw new CryptoError('clip is not UTF-8');
    }
  }

  /** The tag proves the group sealed the content, not that it belongs with this hash. */
  private async _checkFingerprint(text: string | Uint8Array<ArrayBuffer>, hash: string): Promise<void> {
    if ((await this.fingerprint(text)) !== hash) throw new CryptoError('clip content does not match its fingerprint');
  }
}
