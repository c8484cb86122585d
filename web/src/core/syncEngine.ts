// What is sent and what counts as new, by the desktop's rules: content compared by
// fingerprint, never sent or applied twice in a row (across every engine sharing the
// state), a just-applied clip's echo swallowed, and an old clip met first after start
// not forced on the user; and nothing sent or offered that this device's mode keeps out.
import type { EncryptedClip, RemoteClip } from './clip';
import type { Opener } from './clipOpener';
import type { CryptoBox, Sealer } from './crypto';
import { HTML_MIME, MAX_HTML_BYTES } from './envelope';
import { MAX_TEXT_BYTES, utf8Length } from './outgoing';
import { appliesKind, DEFAULT_SYNC_KINDS, judgeOutgoing, type SyncKinds } from './syncKinds';
import { appliesIn, sendsIn, type SyncMode } from './syncMode';

export interface StateStore {
  readLastAppliedHash(): Promise<string | null>;
  writeLastAppliedHash(hash: string): Promise<void>;
  /** Read at every decision: another page of this device may have changed it. */
  readSyncMode(): Promise<SyncMode>;
  /** Which kinds this device sends and offers; read at every decision too. */
  readSyncKinds(): Promise<SyncKinds>;
}

/** `clip` of 'apply' and 'offerRestore' carries the details its seal held. */
export type SyncAction =
  | { kind: 'upload'; clip: EncryptedClip }
  | { kind: 'apply'; text: string; clip: RemoteClip }
  | { kind: 'offerRestore'; clip: RemoteClip };

export const STALE_AFTER_MS = 60_000;
export const ECHO_WINDOW_MS = 2_000;

export class SyncEngine {
  private _pendingEchoHash: string | null = null;
  private _echoUntil = 0;
  private _sawFirstSnapshot = false;

  constructor(
    private readonly _box: CryptoBox,
    private readonly _state: StateStore,
    private readonly _deviceId: string,
    /** Asked at every clip sealed: the name goes inside the seal and may have changed. */
    private readonly _deviceName: () => string,
    private readonly _now: () => number = Date.now,
    /** Where clips are opened: the page shares its opener with the history that lists them. */
    private readonly _opener: Opener = _box,
  ) {}

  /** `html`: the same text with its formatting, when the copy had some; over its limit only the text goes. */
  async onLocalText(text: string, html = ''): Promise<SyncAction[]> {
    if (utf8Length(text) > MAX_TEXT_BYTES) return [];
    if (html !== '' && utf8Length(html) > MAX_HTML_BYTES) {
      console.info(`Sync: a copy's HTML is over ${MAX_HTML_BYTES} bytes; only its plain text is sent`);
      html = '';
    }
    return this._local(text, null, html);
  }

  /** `base64` is the standard base64 text of the image bytes, as every device seals images. */
  async onLocalImage(base64: string, mime: string): Promise<SyncAction[]> {
    return this._local(base64, mime);
  }

  /**
   * Files given here as one clip: `content` is what packFiles wrote. How large a clip goes
   * out unasked is the page's to decide before; this holds the mode and the echo rules.
   */
  async onLocalFiles(content: Uint8Array<ArrayBuffer>, sealer?: Sealer): Promise<SyncAction[]> {
    if (!sendsIn(await this._state.readSyncMode())) return [];
    const fp = await this._box.fingerprint(content);
    if (fp === (await this._state.readLastAppliedHash())) return [];
    const clip = await this._box.sealFiles(content, { source: this._deviceId, device: this._deviceName(), kind: 'file', mime: '' }, sealer);
    await this._state.writeLastAppliedHash(fp);
    return [{ kind: 'upload', clip }];
  }

  /** A clip that seals its details is opened first: its sender is inside the seal. */
  async onRemoteSnapshot(remote: RemoteClip): Promise<SyncAction[]> {
    let clip = remote;
    let text: string | null = null;
    if (clip.source === '') {
      if (clip.hash === (await this._state.readLastAppliedHash())) return [];
      ({ clip, text } = await this._opener.openClip(clip));
    }
    if (clip.source === this._deviceId) return [];
    if (clip.hash === (await this._state.readLastAppliedHash())) return [];
    const first = !this._sawFirstSnapshot;
    this._sawFirstSnapshot = true;
    if (!appliesIn(await this._state.readSyncMode()) || !appliesKind(await this._state.readSyncKinds(), clip.kind)) {
      // Seen, not offered: in the history like every clip, but neither now nor after
      // resuming does it come forward as new.
      if (text === null) await this._opener.openClip(clip);
      await this._state.writeLastAppliedHash(clip.hash);
      return [];
    }
    if (first && this._now() - clip.tsMicros / 1000 > STALE_AFTER_MS) {
      if (text === null) await this._opener.openClip(clip); // a clip that does not open is not recorded
      await this._state.writeLastAppliedHash(clip.hash);
      return [{ kind: 'offerRestore', clip }];
    }
    text ??= (await this._opener.openClip(clip)).text;
    this._pendingEchoHash = clip.hash;
    this._echoUntil = this._now() + ECHO_WINDOW_MS;
    await this._state.writeLastAppliedHash(clip.hash);
    return [{ kind: 'apply', text, clip }];
  }

  /** The user copied a history item: its echo, if the page sees one, is not sent back. */
  async noteApplied(hash: string): Promise<void> {
    this._pendingEchoHash = hash;
    this._echoUntil = this._now() + ECHO_WINDOW_MS;
    await this._state.writeLastAppliedHash(hash);
  }

  private async _local(text: string, imageMime: string | null, html = ''): Promise<SyncAction[]> {
    // The page refuses first, with the reason; this holds for any other caller.
    if (!sendsIn(await this._state.readSyncMode())) return [];
    // Held back is the page's to decide (it shows the card); a kind switched off never goes.
    if (judgeOutgoing(await this._state.readSyncKinds(), imageMime === null ? 'text' : 'image', 0) === 'skip') return [];
    const fp = await this._box.fingerprint(text);
    if (this._pendingEchoHash === fp && this._now() < this._echoUntil) {
      this._pendingEchoHash = null;
      this._echoUntil = 0;
      return [];
    }
    if (fp === (await this._state.readLastAppliedHash())) return [];
    const clip = await this._box.sealClip(text, {
      source: this._deviceId,
      device: this._deviceName(),
      kind: imageMime === null ? 'text' : 'image',
      mime: imageMime ?? (html !== '' ? HTML_MIME : ''),
      ...(imageMime === null && html !== '' ? { html } : {}),
    });
    await this._state.writeLastAppliedHash(fp);
    return [{ kind: 'upload', clip }];
  }
}

export class MemoryStateStore implements StateStore {
  constructor(
    private _hash: string | null = null,
    public mode: SyncMode = 'send-receive',
    public kinds: SyncKinds = DEFAULT_SYNC_KINDS,
  ) {}
  async readSyncKinds() {
    return this.kinds;
  }
  async readSyncMode() {
    return this.mode;
  }
  async readLastAppliedHash() {
    return this._hash;
  }
  async writeLastAppliedHash(hash: string) {
    this._hash = hash;
  }
}
