// Wires the relay client, the sync rules, the history projection and the queue
// together while the page runs; the screens only read its state and call it.
import { toBase64 } from '../core/base64';
import { clipsFromHistoryCache, historyCacheRecords, type HistoryItem, type RemoteClip } from '../core/clip';
import { ClipOpener } from '../core/clipOpener';
import type { CryptoBox, PairingKey } from '../core/crypto';
import { HistoryStore } from '../core/history';
import { pinnedCopy, pinRefusal } from '../core/pins';
import { refuseImage, refuseInMode, refuseText, type Refusal } from '../core/outgoing';
import { ClipStore, webSocketTransport, type TransportFactory } from '../core/relayClient';
import { SyncEngine, type StateStore } from '../core/syncEngine';
import { parseSyncMode, type SyncMode } from '../core/syncMode';
import { DEFAULT_SYNC_KINDS, formatSyncKinds, heldNote, judgeOutgoing, parseSyncKinds, refuseKind, syncKindKeys, type SyncKinds } from '../core/syncKinds';
import * as db from './db';
import { filesContent } from './files';
import { workerSealer } from './sealer';
import { fileHeldNote, filesContentLength, filesTooLarge, MAX_FILES_BYTES, parseFileLimit, tooManyFiles } from '../core/files';

export interface ControllerState {
  items: HistoryItem[];
  ready: boolean;
  connected: boolean;
  /** The newest clip from another device, one tap from the clipboard. */
  arrived: HistoryItem | null;
  queued: number;
  /** Why the last thing the person tried to send was not sent, until they try again. */
  refusal: string | null;
  /**
   * A shared text that was refused on its way out, handed back so that it is not lost;
   * the home page puts it into the send box.
   */
  returnedText: string | null;
  /** What this device takes part in, as last read or chosen. */
  mode: SyncMode;
  /** Which kinds this device syncs, as last read or chosen. */
  kinds: SyncKinds;
  /** The pinned clips, newest pin first. Listed only: nothing from the pins room is copied. */
  pinned: HistoryItem[];
  /** Files whose clip would be larger wait on a card until sent ("Send files up to"). */
  fileLimit: number;
}

const dbState: StateStore = {
  readLastAppliedHash: () => db.getSetting(db.settingKeys.lastAppliedHash),
  writeLastAppliedHash: (hash) => db.setSetting(db.settingKeys.lastAppliedHash, hash),
  readSyncMode: async () => parseSyncMode(await db.getSetting(db.settingKeys.syncMode)),
  readSyncKinds: async () =>
    parseSyncKinds(
      await db.getSetting(syncKindKeys.texts),
      await db.getSetting(syncKindKeys.images),
      await db.getSetting(syncKindKeys.imageLimit),
    ),
};

/**
 * An image given here over "Send images up to", or files over the files' limit: shown with
 * its note until sent or deleted.
 */
interface Held {
  item: HistoryItem;
  base64?: string;
  files?: readonly db.QueuedFile[];
}

const queuedContentLength = (files: readonly db.QueuedFile[]): number => filesContentLength(files.map((f) => ({ name: f.name, size: f.blob.size })));

export function relayUrl(location: Location): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
}

export class ClipController {
  state: ControllerState = { items: [], ready: false, connected: false, arrived: null, queued: 0, refusal: null, returnedText: null, mode: 'send-receive', kinds: DEFAULT_SYNC_KINDS, pinned: [], fileLimit: MAX_FILES_BYTES };
  private readonly _listeners = new Set<() => void>();
  private _store!: ClipStore;
  private _engine!: SyncEngine;
  private _history!: HistoryStore;
  /** The sealed clips of the kept history, read at start. */
  private _keptClips: readonly RemoteClip[] = [];
  private _draining = false;
  private _disposed = false;
  private _arrivedHash: string | null = null;
  private _live = false;
  /** The room's items, as last projected. */
  private _projected: HistoryItem[] = [];
  /** Kept for this page's life only: a reload forgets them, as the desktop's restart does. */
  private _held: Held[] = [];
  private _pinsStore!: ClipStore;
  private _pinsHistory!: HistoryStore;
  /** The rooms' clips as last reported: what pinning sends, and what is pinned. */
  private _roomClips: readonly RemoteClip[] = [];
  private _pinnedClips: readonly RemoteClip[] = [];

  private constructor(
    private readonly _box: CryptoBox,
    private readonly _deviceName: () => string,
    /** The group key's base64 form: a text equal to it is never sent. */
    private readonly _groupKey: string,
    /** Where this room's last history is kept. */
    private readonly _cacheKey: string,
    private readonly _deviceId: string,
  ) {}

  static async start(key: PairingKey, deviceId: string, deviceName: () => string, transport?: TransportFactory): Promise<ClipController> {
    const box = await key.cryptoBox();
    const room = await key.roomToken();
    const controller = new ClipController(box, deviceName, key.toQrPayload(), await db.historyCacheKey(room), deviceId);
    // The history and the engine meet every clip that arrives: one opening serves both.
    const opener = new ClipOpener(box);
    controller._engine = new SyncEngine(box, dbState, deviceId, deviceName, Date.now, opener);
    controller._history = new HistoryStore(opener);
    // The kept history is on screen at once, offline too, until the relay reports.
    await controller._showKeptHistory();
    // The join names the kept clips, so the relay sends by reference what this page holds.
    controller._store = new ClipStore(room, transport ?? webSocketTransport(relayUrl(window.location)), undefined, {
      list: () => controller._keptClips,
    });
    controller._store.listen({
      history: (clips) => void controller._onHistory(clips),
      incoming: (clip) => void controller._onIncoming(clip),
      connected: (connected) => {
        controller._set({ connected });
        if (connected) void controller.drainQueue();
      },
    });
    // The pins room: its clips are listed, never handed to the sync rules.
    controller._pinsHistory = new HistoryStore(box);
    controller._pinsStore = new ClipStore(await key.pinsRoomToken(), transport ?? webSocketTransport(relayUrl(window.location)));
    controller._pinsStore.listen({
      history: (clips) => void controller._onPins(clips),
      incoming: () => {},
      connected: () => {},
    });
    controller._set({
      queued: await db.queueLength(),
      mode: await dbState.readSyncMode(),
      kinds: await dbState.readSyncKinds(),
      fileLimit: parseFileLimit(await db.getSetting(db.settingKeys.fileLimit)),
    });
    // Shares taken while this device sends nothing are handed back now, connected or not.
    void controller.drainQueue();
    return controller;
  }

  subscribe(listener: () => void): () => void {
    this._listeners.add(listener);
    return () => this._listeners.delete(listener);
  }

  /** Back online: reconnect now rather than after the backoff. */
  wake(): void {
    this._store.reconnectNow();
  }

  /** Back in view after a while: the connection may have died unseen, so start afresh. */
  refresh(): void {
    this._store.refresh();
    void this._rereadMode();
  }

  /**
   * Kept for this device, so that it holds after a reload. Clips still waiting are
   * decided again: under a mode that sends nothing they come back with the reason.
   */
  async setMode(mode: SyncMode): Promise<void> {
    this._set({ mode });
    await db.setSetting(db.settingKeys.syncMode, mode);
    await this.drainQueue();
  }

  /** Kept for this device, so that it holds after a reload and for the next decision. */
  async setKinds(kinds: SyncKinds): Promise<void> {
    this._set({ kinds });
    for (const [key, value] of Object.entries(formatSyncKinds(kinds))) await db.setSetting(key, value);
  }

  /** Kept for this device under the desktop's key, so that it holds after a reload. */
  async setFileLimit(limit: number): Promise<void> {
    this._set({ fileLimit: parseFileLimit(String(limit)) });
    await db.setSetting(db.settingKeys.fileLimit, String(this.state.fileLimit));
  }

  /**
   * Sends an image held back here: the person asked for it. Its card stays, without its
   * note, until the relay reports it in the room.
   */
  async sendHeld(hash: string): Promise<void> {
    const held = this._held.find((h) => h.item.hash === hash && h.item.notSent !== undefined);
    if (!held || !this._accept(this._refuse(null))) return;
    if (held.files && !this._filesFit(held.files)) return;
    held.item = { ...held.item, notSent: undefined };
    this._publishItems();
    const actions = held.files
      ? await this._engine.onLocalFiles(await filesContent(held.files), workerSealer)
      : await this._engine.onLocalImage(held.base64!, held.item.mime);
    for (const action of actions) {
      if (action.kind === 'upload') this._store.append(action.clip);
    }
  }

  /**
   * Queues a text to go out, or says in `refusal` why it does not; true when queued.
   * Decided at once, so that the send box empties only for a text that goes out and
   * keeps a refused one.
   */
  sendText(text: string, html = ''): boolean {
    if (!this._accept(this._refuse(refuseText(text, this._groupKey) ?? refuseKind(this.state.kinds, 'text')))) return false;
    // The formatting goes along when there is some; the engine leaves out HTML over its limit.
    void this._queue(html === '' ? { kind: 'text', text, at: Date.now() } : { kind: 'text', text, html, at: Date.now() });
    return true;
  }

  sendImage(blob: Blob): boolean {
    if (!this._accept(this._refuse(refuseImage(blob.size) ?? refuseKind(this.state.kinds, 'image')))) return false;
    void this._queue({ kind: 'image', blob, mime: blob.type || 'image/png', at: Date.now() });
    return true;
  }

  /**
   * Queues files (picked, dropped) to go out as one clip, or says in `refusal` why not.
   * Their size is judged when they leave the queue, as for shared ones.
   */
  sendFiles(files: readonly File[]): boolean {
    if (files.length === 0) return false;
    const tooMany = tooManyFiles(files.length);
    if (!this._accept(this._refuse(tooMany === null ? null : { kind: 'tooManyFiles', message: tooMany }))) return false;
    void this._queue({ kind: 'files', files: files.map((file) => ({ name: file.name, blob: file })), at: Date.now() });
    return true;
  }

  /** The person changed what they are sending: the last refusal no longer applies. */
  dismissRefusal(): void {
    if (this.state.refusal !== null) this._set({ refusal: null });
  }

  /** The home page took the returned text into its send box. */
  takeReturnedText(): void {
    if (this.state.returnedText !== null) this._set({ returnedText: null });
  }

  /**
   * Sends waiting clips, oldest first, while connected; each leaves the queue once handed
   * to the relay client. Under a mode that sends nothing they are refused at once,
   * connected or not, rather than kept to go out silently once sending resumes.
   */
  async drainQueue(): Promise<void> {
    if (this._draining) return;
    this._draining = true;
    try {
      while (!this._disposed) {
        const next = await db.peekQueue();
        if (!next) break;
        // Another page of this device may have changed the mode: the stored one decides.
        const mode = await dbState.readSyncMode();
        if (mode !== this.state.mode) this._set({ mode });
        const kinds = await dbState.readSyncKinds();
        if (JSON.stringify(kinds) !== JSON.stringify(this.state.kinds)) this._set({ kinds });
        if (next.kind === 'files') {
          if (!(await this._takeFiles(next, mode))) break;
          continue;
        }
        // Shares are queued by the service worker, which cannot say no: they are checked here.
        const refusal = this._refuse(
          next.kind === 'text' ? (refuseText(next.text, this._groupKey) ?? refuseKind(kinds, 'text')) : (refuseImage(next.blob.size) ?? refuseKind(kinds, 'image')),
          mode,
        );
        // Held back here, connected or not: its card offers to send it.
        if (refusal === null && next.kind === 'image' && judgeOutgoing(kinds, 'image', next.blob.size) === 'hold') {
          await this._hold(new Uint8Array(await next.blob.arrayBuffer()), next.mime, kinds.imageLimit);
          await db.dropFromQueue(next.id!);
          continue;
        }
        if (refusal === null && !this._store.isConnected) break;
        if (refusal !== null) {
          await db.dropFromQueue(next.id!);
          if (refusal.kind === 'blank') continue;
          this._set({ refusal: refusal.message });
          // A refused text is handed back, after any handed back before it and not yet taken;
          // the key is kept already, and needs no copy.
          if (next.kind === 'text' && refusal.kind !== 'groupKey') {
            const before = this.state.returnedText;
            this._set({ returnedText: before === null ? next.text : `${before}\n${next.text}` });
          }
          continue;
        }
        const actions =
          next.kind === 'text'
            ? await this._engine.onLocalText(next.text, next.html ?? '')
            : await this._engine.onLocalImage(toBase64(new Uint8Array(await next.blob.arrayBuffer())), next.mime);
        for (const action of actions) {
          if (action.kind === 'upload') this._store.append(action.clip);
        }
        await db.dropFromQueue(next.id!);
      }
    } finally {
      this._draining = false;
      this._set({ queued: await db.queueLength() });
    }
  }

  deleteItems(items: readonly HistoryItem[]): void {
    const hashes = items.map((i) => i.hash);
    // A held image is only here: deleting it is forgetting it.
    const held = this._held.length;
    this._held = this._held.filter((h) => !hashes.includes(h.item.hash));
    if (this._held.length !== held) this._publishItems();
    this._store.deleteHashes(hashes);
  }

  clearAll(): void {
    this._held = [];
    this._publishItems();
    this._store.clearAll();
  }

  isPinned(hash: string): boolean {
    return this._pinnedClips.some((c) => c.hash === hash);
  }

  /** Pins a clip of the history; says in `refusal` why not when it cannot be. */
  pin(item: HistoryItem): void {
    const refusal = pinRefusal(this._pinnedClips, item.hash);
    if (refusal?.already) return;
    const clip = this._roomClips.find((c) => c.hash === item.hash);
    if (refusal || !clip) {
      this._set({ refusal: refusal?.message ?? 'Not pinned: the clip has left the history.' });
      return;
    }
    this._pinsStore.append(pinnedCopy(clip));
  }

  unpin(item: HistoryItem): void {
    this._pinsStore.deleteHashes([item.hash]);
  }

  clearPins(): void {
    this._pinsStore.clearAll();
  }

  /** The user copied an item: when the page sees it again it is not sent back. */
  async noteCopied(item: HistoryItem): Promise<void> {
    await this._engine.noteApplied(item.hash);
    if (this._arrivedHash === item.hash) {
      this._arrivedHash = null;
      this._set({ arrived: null });
    }
  }

  dispose(): void {
    this._disposed = true;
    this._store.close();
    this._pinsStore?.close();
    this._listeners.clear();
  }

  /**
   * Files leaving the queue: refused under a mode that sends nothing, held back over the
   * limit (with the reason, and Send when one clip can carry them), sent otherwise. False
   * while they wait for the connection.
   */
  private async _takeFiles(next: db.QueuedClip & { kind: 'files' }, mode: SyncMode): Promise<boolean> {
    const tooMany = tooManyFiles(next.files.length);
    const refusal = this._refuse(tooMany === null ? null : { kind: 'tooManyFiles', message: tooMany }, mode);
    if (refusal !== null) {
      await db.dropFromQueue(next.id!);
      if (refusal.kind !== 'blank') this._set({ refusal: refusal.message });
      return true;
    }
    // Judged by the clip's whole content, names and lengths included, as on every client.
    const total = queuedContentLength(next.files);
    const limit = parseFileLimit(await db.getSetting(db.settingKeys.fileLimit));
    if (limit !== this.state.fileLimit) this._set({ fileLimit: limit });
    if (total > limit) {
      await this._holdFiles(next.files, total, limit);
      await db.dropFromQueue(next.id!);
      return true;
    }
    if (!this._store.isConnected) return false;
    let content: Uint8Array<ArrayBuffer>;
    try {
      content = await filesContent(next.files);
    } catch {
      // Gone from the disk, or a folder the browser handed over as a file.
      await db.dropFromQueue(next.id!);
      this._set({ refusal: 'Not sent: this browser could not read the files.' });
      return true;
    }
    for (const action of await this._engine.onLocalFiles(content, workerSealer)) {
      if (action.kind === 'upload') this._store.append(action.clip);
    }
    await db.dropFromQueue(next.id!);
    return true;
  }

  private _filesFit(files: readonly db.QueuedFile[]): boolean {
    return queuedContentLength(files) <= MAX_FILES_BYTES;
  }

  private async _holdFiles(files: readonly db.QueuedFile[], total: number, limit: number): Promise<void> {
    const fits = this._filesFit(files);
    // Files one clip cannot carry are never sent: their card needs no fingerprint, only a key.
    const hash = fits ? await this._box.fingerprint(await filesContent(files)) : `held ${crypto.randomUUID()}`;
    if (this._held.some((h) => h.item.hash === hash) || this._projected.some((i) => i.hash === hash)) return;
    const now = Date.now();
    const item: HistoryItem = {
      text: files.map((f) => f.name).join('\n'),
      hash,
      source: this._deviceId,
      device: this._deviceName(),
      kind: 'file',
      mime: '',
      files: files.map((f) => ({ name: f.name, folder: false, size: f.blob.size, data: f.blob })),
      ts: new Date(now).toISOString(),
      tsMicros: now * 1000,
      notSent: fits ? fileHeldNote(limit) : filesTooLarge(total),
    };
    this._held.push({ item, files });
    this._publishItems();
  }

  private async _hold(bytes: Uint8Array, mime: string, limit: number): Promise<void> {
    const base64 = toBase64(bytes);
    const hash = await this._box.fingerprint(base64);
    // Given twice, it is still one card; one the room has is not held.
    if (this._held.some((h) => h.item.hash === hash) || this._projected.some((i) => i.hash === hash)) return;
    const now = Date.now();
    const item: HistoryItem = {
      text: '',
      hash,
      source: this._deviceId,
      device: this._deviceName(),
      kind: 'image',
      mime,
      bytes,
      ts: new Date(now).toISOString(),
      tsMicros: now * 1000,
      notSent: heldNote(limit),
    };
    this._held.push({ item, base64 });
    this._publishItems();
  }

  /** The room's items with the held images among them, newest first. */
  private _publishItems(change: Partial<ControllerState> = {}): void {
    const items = [...this._projected, ...this._held.map((h) => h.item)].sort((a, b) => b.tsMicros - a.tsMicros);
    this._set({ ...change, items });
  }

  private async _queue(clip: db.QueuedClip): Promise<void> {
    try {
      await db.enqueue(clip);
    } catch {
      this._set({ refusal: 'Not sent: this browser could not store it for sending.' });
      return;
    }
    await this.drainQueue();
  }

  /**
   * Nothing to send says nothing, and the group key is named as such whatever the mode;
   * otherwise a mode that sends nothing is the reason given.
   */
  private _refuse(content: Refusal | null, mode: SyncMode = this.state.mode): Refusal | null {
    if (content?.kind === 'blank' || content?.kind === 'groupKey') return content;
    return refuseInMode(mode) ?? content;
  }

  private async _rereadMode(): Promise<void> {
    const mode = await dbState.readSyncMode();
    if (!this._disposed && mode !== this.state.mode) this._set({ mode });
  }

  private _accept(refusal: Refusal | null): boolean {
    if (refusal === null) {
      this.dismissRefusal();
      return true;
    }
    this._set({ refusal: refusal.kind === 'blank' ? null : refusal.message });
    return false;
  }

  private async _showKeptHistory(): Promise<void> {
    let clips: RemoteClip[];
    try {
      const kept = clipsFromHistoryCache(await db.getHistoryCache(this._cacheKey));
      if (!kept.ok) return; // none kept, or damaged: the relay's report fills the list
      clips = kept.value;
    } catch {
      return;
    }
    this._keptClips = clips;
    // Not awaited: the relay connects meanwhile, and its report, when it comes, wins.
    void this._history
      .project(clips)
      .then((items) => {
        // Kept clips that no longer open (another key) are left out; none left is no answer.
        if (items === null || (items.length === 0 && clips.length > 0)) return;
        if (!this._live && !this._disposed) {
          this._projected = items;
          this._publishItems({ ready: true });
        }
      })
      .catch(() => {
        // Nothing to show until the relay reports.
      });
  }

  private async _onPins(clips: readonly RemoteClip[]): Promise<void> {
    this._pinnedClips = clips;
    let pinned: HistoryItem[] | null;
    try {
      pinned = await this._pinsHistory.project(clips);
    } catch {
      return; // the list stays as it was until the next report
    }
    if (pinned !== null && !this._disposed) this._set({ pinned });
  }

  private async _onHistory(clips: readonly RemoteClip[]): Promise<void> {
    this._live = true;
    this._roomClips = clips;
    let items: HistoryItem[] | null;
    try {
      items = await this._history.project(clips);
    } catch {
      // Clips that do not open are left out by the projection; anything else failing keeps
      // the previous items rather than showing an empty list.
      this._set({ ready: true });
      return;
    }
    if (items === null || this._disposed) return;
    const arrived = this._arrivedHash === null ? null : (items.find((i) => i.hash === this._arrivedHash) ?? null);
    this._projected = items;
    // A held image the room now has (sent from here, or the same from elsewhere) is the room's.
    this._held = this._held.filter((h) => !items.some((i) => i.hash === h.item.hash));
    this._publishItems({ ready: true, arrived });
    try {
      await db.setHistoryCache(this._cacheKey, historyCacheRecords(clips));
    } catch {
      // Storage full or refused: only the next offline start shows less.
    }
  }

  private async _onIncoming(clip: RemoteClip): Promise<void> {
    let actions;
    try {
      actions = await this._engine.onRemoteSnapshot(clip);
    } catch {
      return; // not ours to open: dropped quietly
    }
    const applied = actions.find((a) => a.kind === 'apply');
    if (this._disposed || !applied) return;
    this._arrivedHash = clip.hash;
    // The history report with this clip may still be decrypting; it picks the item up then.
    this._set({ arrived: this.state.items.find((i) => i.hash === clip.hash) ?? null });
    if (typeof document !== 'undefined' && document.hidden && 'Notification' in window && Notification.permission === 'granted') {
      // Only the sender's name: a notification can show on a locked screen.
      new Notification('Dovrel', { body: `A clip arrived from ${applied.clip.device || 'another device'}`, tag: 'dovrel-clip' });
    }
  }

  private _set(change: Partial<ControllerState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this._listeners) listener();
  }
}
