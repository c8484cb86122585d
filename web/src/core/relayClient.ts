// The room's client: joins, keeps the history as last reported, tracks every sent clip
// until the relay confirms it (resending after a reconnect), queues deletes and clears
// made offline, and reconnects with a growing delay. The same rules as the desktop.
import { formatIsoMicros, type EncryptedClip, type RemoteClip } from './clip';
import { encodeClear, encodeClip, encodeDelete, encodeJoin, parseFrame, type HeldReference } from './wire';

export interface RelayTransport {
  send(frame: string): void;
  close(): void;
}

export interface TransportEvents {
  onFrame(frame: string): void;
  /** The connection failed or ended; called at most once per transport. */
  onDrop(): void;
}

export type TransportFactory = (events: TransportEvents) => RelayTransport;

export interface RelayListener {
  history?(clips: readonly RemoteClip[]): void;
  incoming?(clip: RemoteClip): void;
  connected?(connected: boolean): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  nowMicros(): number;
}

const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
  nowMicros: () => Date.now() * 1000,
};

export const FIRST_BACKOFF_MS = 500;
export const MAX_BACKOFF_MS = 15_000;
export const MAX_PENDING = 200;
export const MAX_UNACKED = 30;
export const MAX_UNACKED_CHARS = 33_554_432;
export const MAX_CIPHERTEXT_CHARS = 64_000_000;
/** Most fingerprints a join names: with the room token they fill the relay's 1 KiB first frame. */
export const MAX_NAMED_HELD = 20;
/** Shorter ciphertexts are not named: a reference costs about as much as the clip itself. */
export const MIN_NAMED_CHARS = 400;
const MAX_JOIN_BYTES = 1024;
const CLIP_HASH = /^[A-Za-z0-9+/]{43}=$/;

/** Sealed clips this device keeps besides the store's own history (the page's kept history). */
export interface HeldClips {
  /** What is held now. */
  list(): readonly RemoteClip[];
}

interface Unacked {
  clip: EncryptedClip;
  size: number;
  oversized: boolean;
  sent: boolean;
}

export class ClipStore {
  private _transport: RelayTransport | null = null;
  private _closed = false;
  private _backoffMs = FIRST_BACKOFF_MS;
  private _retry: unknown = null;
  private _pending: string[] = [];
  private readonly _unacked = new Map<string, Unacked>();
  private _unackedChars = 0;
  private _oversizedHash: string | null = null;
  private _clips: RemoteClip[] = [];
  private _isConnected = false;
  private readonly _listeners = new Set<RelayListener>();
  /**
   * The clips the current join named, copied when it went out: a reference is filled from
   * these, so a clip the kept history lets go of meanwhile still comes whole.
   */
  private _named = new Map<string, RemoteClip>();

  constructor(
    private readonly _room: string,
    private readonly _factory: TransportFactory,
    private readonly _timers: Timers = browserTimers,
    private readonly _held: HeldClips = { list: () => [] },
  ) {
    this._open();
  }

  get isConnected(): boolean {
    return this._isConnected;
  }

  get clips(): readonly RemoteClip[] {
    return [...this._clips];
  }

  /** Hashes sent or waiting to be sent that the relay has not confirmed, oldest first. */
  get unackedHashes(): string[] {
    return [..._keys(this._unacked)];
  }

  listen(listener: RelayListener): () => void {
    this._listeners.add(listener);
    return () => this._listeners.delete(listener);
  }

  append(clip: EncryptedClip): void {
    if (this._closed || clip.ciphertext.length > MAX_CIPHERTEXT_CHARS) return;
    const message = encodeClip(clip);
    const canSend = this._isConnected && this._transport !== null;
    this._untrack(clip.hash);
    const size = message.length;
    const oversized = size > MAX_UNACKED_CHARS;
    if (oversized) {
      if (this._oversizedHash !== null) this._untrack(this._oversizedHash);
      this._oversizedHash = clip.hash;
    }
    this._unacked.set(clip.hash, { clip, size, oversized, sent: canSend });
    if (!oversized) this._unackedChars += size;
    while (this._unacked.size >= 2 && (this._unacked.size > MAX_UNACKED || this._unackedChars > MAX_UNACKED_CHARS)) {
      this._untrack(_keys(this._unacked).next().value!);
    }
    if (canSend) this._transport!.send(message);
  }

  deleteHashes(hashes: Iterable<string>): void {
    const list = [...hashes];
    if (this._closed || list.length === 0) return;
    const before = this._watermarkIso();
    for (const hash of list) this._untrack(hash);
    const doomed = new Set(list);
    if (this._clips.some((c) => doomed.has(c.hash))) {
      this._clips = this._clips.filter((c) => !doomed.has(c.hash));
      this._emitHistory();
    }
    this._send(encodeDelete(list, before));
  }

  clearAll(): void {
    if (this._closed) return;
    const before = this._watermarkIso();
    this._untrackAll();
    if (this._clips.length > 0) {
      this._clips = [];
      this._emitHistory();
    }
    this._send(encodeClear(before));
  }

  /**
   * The network came back or the page became visible: a waiting reconnect happens now
   * instead of after its delay, which on a phone may have grown to 15 s.
   */
  reconnectNow(): void {
    if (this._closed || this._transport !== null || this._retry === null) return;
    this._timers.clearTimeout(this._retry);
    this._retry = null;
    this._backoffMs = FIRST_BACKOFF_MS;
    this._open();
  }

  /**
   * A phone freezes a hidden page and may drop its connection without either side
   * noticing for a while; when the page comes back it starts a fresh connection at
   * once, which also brings the history up to date.
   */
  refresh(): void {
    if (this._closed) return;
    if (this._transport === null) {
      this.reconnectNow();
      return;
    }
    const stale = this._transport;
    this._transport = null;
    stale.close();
    if (this._isConnected) this._setConnected(false);
    this._backoffMs = FIRST_BACKOFF_MS;
    this._open();
  }

  close(): void {
    this._closed = true;
    if (this._retry !== null) this._timers.clearTimeout(this._retry);
    this._retry = null;
    const transport = this._transport;
    this._transport = null;
    transport?.close();
    this._listeners.clear();
  }

  private _open(): void {
    this._retry = null;
    let dropped = false;
    const transport = this._factory({
      onFrame: (frame) => {
        if (!dropped && this._transport === transport) this._onFrame(frame);
      },
      onDrop: () => {
        if (dropped) return;
        dropped = true;
        if (this._transport === transport) this._onDrop();
      },
    });
    this._transport = transport;
    transport.send(this._join());
  }

  /** The join, naming the largest sealed clips this device holds. */
  private _join(): string {
    const candidates = [...this._clips, ...this._held.list()]
      .filter((c) => c.ciphertext.length >= MIN_NAMED_CHARS && CLIP_HASH.test(c.hash))
      .sort((a, b) => b.ciphertext.length - a.ciphertext.length);
    const named = new Map<string, RemoteClip>();
    for (const clip of candidates) {
      if (named.size === MAX_NAMED_HELD) break;
      if (!named.has(clip.hash)) named.set(clip.hash, clip);
    }
    let hashes = [..._keys(named)];
    // A longer first frame is closed unread, by old relays and new.
    while (hashes.length > 0 && new TextEncoder().encode(encodeJoin(this._room, hashes)).length > MAX_JOIN_BYTES) hashes = hashes.slice(0, -1);
    this._named = new Map(hashes.map((h) => [h, named.get(h)!]));
    return encodeJoin(this._room, hashes);
  }

  /**
   * The history with each reference filled from the copy named in the join, the relay's
   * time in place of the copy's; the references to clips it did not name otherwise.
   */
  private _fill(clips: readonly RemoteClip[], held: readonly HeldReference[]): { clips: RemoteClip[] } | { missing: string[] } {
    const missing = held.filter((r) => !this._named.has(r.hash)).map((r) => r.hash);
    if (missing.length > 0) return { missing };
    const out: RemoteClip[] = [];
    let next = 0;
    for (let index = 0; index < clips.length + held.length; index++) {
      const reference = held.find((r) => r.index === index);
      if (reference) out.push({ ...this._named.get(reference.hash)!, ts: reference.ts, tsMicros: reference.tsMicros });
      else out.push(clips[next++]!);
    }
    return { clips: out };
  }

  private _onFrame(frame: string): void {
    this._backoffMs = FIRST_BACKOFF_MS;
    const { joined, message } = parseFrame(frame);
    if (!joined) return;
    let history: RemoteClip[] | null = null;
    let usable = message.ok;
    if (message.ok && message.value.type === 'history') {
      const filled = this._fill(message.value.clips, message.value.held);
      if ('missing' in filled) {
        // Never a history with holes; only a reference this device did not name can be
        // missing here, which no relay should send: the message is dropped.
        console.warn('ClipStore: dropped a history that refers to clips not named as held');
        usable = false;
      } else {
        history = filled.clips;
      }
    }
    const firstAfterJoin = !this._isConnected;
    if (firstAfterJoin) this._setConnected(true);
    if (message.ok && usable) {
      const m = message.value;
      switch (m.type) {
        case 'history': {
          const clips = history ?? m.clips;
          this._clips = clips;
          this._emitHistory();
          if (clips.length > 0) this._emit((l) => l.incoming?.(clips[clips.length - 1]!));
          break;
        }
        case 'clip':
          this._untrack(m.clip.hash);
          this._clips = this._clips.filter((c) => c.hash !== m.clip.hash);
          this._clips.push(m.clip);
          this._emitHistory();
          this._emit((l) => l.incoming?.(m.clip));
          break;
        case 'deleted': {
          for (const hash of m.hashes) this._untrack(hash);
          if (m.hashes.length > 0) {
            const gone = new Set(m.hashes);
            this._clips = this._clips.filter((c) => !gone.has(c.hash));
            this._emitHistory();
          }
          break;
        }
        case 'cleared':
          this._untrackAll();
          if (this._clips.length > 0) {
            this._clips = [];
            this._emitHistory();
          }
          break;
        case 'ack':
        case 'reject':
          if (m.hash !== null) this._untrack(m.hash);
          break;
        case 'other':
          break;
      }
    }
    if (firstAfterJoin) {
      this._flushPending();
      this._resendUnacked();
    }
  }

  private _onDrop(): void {
    this._transport = null;
    if (this._closed) return;
    this._setConnected(false);
    const delay = this._backoffMs;
    this._backoffMs = Math.min(Math.max(delay * 2, FIRST_BACKOFF_MS), MAX_BACKOFF_MS);
    this._retry = this._timers.setTimeout(() => {
      if (!this._closed) this._open();
    }, delay);
  }

  private _setConnected(connected: boolean): void {
    if (this._isConnected === connected && connected) return;
    this._isConnected = connected;
    this._emit((l) => l.connected?.(connected));
  }

  private _send(message: string): void {
    if (this._isConnected && this._transport !== null) {
      this._transport.send(message);
      return;
    }
    if (this._pending.length >= MAX_PENDING) this._pending.shift();
    this._pending.push(message);
  }

  private _flushPending(): void {
    if (this._transport === null || this._pending.length === 0) return;
    const pending = this._pending;
    this._pending = [];
    for (const message of pending) this._transport.send(message);
  }

  private _resendUnacked(): void {
    if (this._transport === null || this._unacked.size === 0) return;
    const known = new Set(this._clips.map((c) => c.hash));
    for (const hash of [..._keys(this._unacked)]) {
      const entry = this._unacked.get(hash)!;
      if (known.has(hash)) {
        this._untrack(hash);
        continue;
      }
      this._transport.send(encodeClip(entry.clip, entry.sent));
      entry.sent = true;
    }
  }

  private _untrack(hash: string): void {
    const entry = this._unacked.get(hash);
    if (entry) {
      this._unacked.delete(hash);
      if (!entry.oversized) this._unackedChars -= entry.size;
    }
    if (hash === this._oversizedHash) this._oversizedHash = null;
  }

  private _untrackAll(): void {
    this._unacked.clear();
    this._unackedChars = 0;
    this._oversizedHash = null;
  }

  private _watermarkIso(): string {
    const last = this._clips[this._clips.length - 1];
    return formatIsoMicros(last ? last.tsMicros : this._timers.nowMicros());
  }

  private _emitHistory(): void {
    const copy = Object.freeze([...this._clips]);
    this._emit((l) => l.history?.(copy));
  }

  /** Listeners hear of a change after the step that made it, as on the desktop. */
  private _emit(call: (listener: RelayListener) => void): void {
    const listeners = [...this._listeners];
    queueMicrotask(() => {
      if (this._closed) return;
      for (const listener of listeners) call(listener);
    });
  }
}

function _keys<K, V>(map: Map<K, V>): IterableIterator<K> {
  return map.keys();
}

/** A WebSocket to the relay that served this page. */
export function webSocketTransport(url: string): TransportFactory {
  return (events) => {
    const socket = new WebSocket(url);
    const queued: string[] = [];
    socket.onopen = () => {
      for (const frame of queued.splice(0)) socket.send(frame);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        events.onFrame(event.data);
      } else {
        // A binary frame is a broken relay: the connection is given up like a failure.
        socket.close();
        events.onDrop();
      }
    };
    socket.onerror = () => events.onDrop();
    socket.onclose = () => events.onDrop();
    return {
      send(frame) {
        if (socket.readyState === WebSocket.CONNECTING) queued.push(frame);
        else if (socket.readyState === WebSocket.OPEN) socket.send(frame);
      },
      close() {
        socket.onclose = socket.onerror = socket.onmessage = null;
        socket.close(1000);
      },
    };
  };
}
