// Wires the relay client, the sync rules, the history projection and the queue
// together while the page runs; the screens only read its state and call it.
import { toBase64 } from '../core/base64';
import type { HistoryItem, RemoteClip } from '../core/clip';
import type { CryptoBox, PairingKey } from '../core/crypto';
import { HistoryStore } from '../core/history';
import { ClipStore, webSocketTransport, type TransportFactory } from '../core/relayClient';
import { SyncEngine, type StateStore } from '../core/syncEngine';
import * as db from './db';

export interface ControllerState {
  items: HistoryItem[];
  ready: boolean;
  connected: boolean;
  /** The newest clip from another device, one tap from the clipboard. */
  arrived: HistoryItem | null;
  queued: number;
}

const dbState: StateStore = {
  readLastAppliedHash: () => db.getSetting(db.settingKeys.lastAppliedHash),
  writeLastAppliedHash: (hash) => db.setSetting(db.settingKeys.lastAppliedHash, hash),
};

export function relayUrl(location: Location): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
}

export class ClipController {
  state: ControllerState = { items: [], ready: false, connected: false, arrived: null, queued: 0 };
  private readonly _listeners = new Set<() => void>();
  private _store!: ClipStore;
  private _engine!: SyncEngine;
  private _history!: HistoryStore;
  private _draining = false;
  private _disposed = false;
  private _arrivedHash: string | null = null;

  private constructor(
    private readonly _box: CryptoBox,
    private readonly _deviceName: () => string,
  ) {}

  static async start(key: PairingKey, deviceId: string, deviceName: () => string, transport?: TransportFactory): Promise<ClipController> {
    const box = await key.cryptoBox();
    const controller = new ClipController(box, deviceName);
    controller._engine = new SyncEngine(box, dbState, deviceId);
    controller._history = new HistoryStore(box);
    controller._store = new ClipStore(await key.roomToken(), transport ?? webSocketTransport(relayUrl(window.location)));
    controller._store.listen({
      history: (clips) => void controller._onHistory(clips),
      incoming: (clip) => void controller._onIncoming(clip),
      connected: (connected) => {
        controller._set({ connected });
        if (connected) void controller.drainQueue();
      },
    });
    controller._set({ queued: await db.queueLength() });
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
  }

  async sendText(text: string): Promise<void> {
    if (text === '') return;
    await db.enqueue({ kind: 'text', text, at: Date.now() });
    await this.drainQueue();
  }

  async sendImage(blob: Blob): Promise<void> {
    await db.enqueue({ kind: 'image', blob, mime: blob.type || 'image/png', at: Date.now() });
    await this.drainQueue();
  }

  /** Sends waiting clips, oldest first, while connected; each leaves the queue once handed to the relay client. */
  async drainQueue(): Promise<void> {
    if (this._draining) return;
    this._draining = true;
    try {
      while (!this._disposed && this._store.isConnected) {
        const next = await db.peekQueue();
        if (!next) break;
        const actions =
          next.kind === 'text'
            ? await this._engine.onLocalText(next.text)
            : await this._engine.onLocalImage(toBase64(new Uint8Array(await next.blob.arrayBuffer())), next.mime);
        for (const action of actions) {
          if (action.kind === 'upload') this._store.append({ ...action.clip, device: this._deviceName() });
        }
        await db.dropFromQueue(next.id!);
      }
    } finally {
      this._draining = false;
      this._set({ queued: await db.queueLength() });
    }
  }

  deleteItems(items: readonly HistoryItem[]): void {
    this._store.deleteHashes(items.map((i) => i.hash));
  }

  clearAll(): void {
    this._store.clearAll();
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
    this._listeners.clear();
  }

  private async _onHistory(clips: readonly RemoteClip[]): Promise<void> {
    try {
      const items = await this._history.project(clips);
      if (items === null || this._disposed) return;
      const arrived = this._arrivedHash === null ? null : (items.find((i) => i.hash === this._arrivedHash) ?? null);
      this._set({ items, ready: true, arrived });
    } catch {
      // A clip that does not open under this key keeps the previous items, as on the desktop.
      this._set({ ready: true });
    }
  }

  private async _onIncoming(clip: RemoteClip): Promise<void> {
    let actions;
    try {
      actions = await this._engine.onRemoteSnapshot(clip);
    } catch {
      return; // not ours to open: dropped quietly
    }
    if (this._disposed || !actions.some((a) => a.kind === 'apply')) return;
    this._arrivedHash = clip.hash;
    // The history report with this clip may still be decrypting; it picks the item up then.
    this._set({ arrived: this.state.items.find((i) => i.hash === clip.hash) ?? null });
    if (typeof document !== 'undefined' && document.hidden && 'Notification' in window && Notification.permission === 'granted') {
      // Only the sender's name: a notification can show on a locked screen.
      new Notification('Dovrel', { body: `A clip arrived from ${clip.device || 'another device'}`, tag: 'dovrel-clip' });
    }
  }

  private _set(change: Partial<ControllerState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this._listeners) listener();
  }
}
