// The page's own controller between a fake relay and the page's storage kept in memory:
// what the controller tests share.
import type * as Db from '../src/app/db';
import type { QueuedClip } from '../src/app/db';
import type { CryptoBox } from '../src/core/crypto';
import type { TransportEvents } from '../src/core/relayClient';

/** The page's settings, history cache and queue, kept for one test at a time. */
export const stored = { settings: new Map<string, unknown>(), queue: [] as QueuedClip[], nextId: 1 };

/** The page's storage module with its settings, history cache and queue in `stored`. */
export function memoryDb(original: typeof Db): typeof Db {
  return {
    ...original,
    getSetting: async (key: string) => {
      const value = stored.settings.get(key);
      return typeof value === 'string' ? value : null;
    },
    setSetting: async (key: string, value: string) => void stored.settings.set(key, value),
    getHistoryCache: async (key: string) => stored.settings.get(key) as never,
    setHistoryCache: async (key: string, records: readonly object[]) => void stored.settings.set(key, records),
    enqueue: async (clip: QueuedClip) => void stored.queue.push({ ...clip, id: stored.nextId++ }),
    peekQueue: async () => stored.queue[0] ?? null,
    dropFromQueue: async (id: number) => void (stored.queue = stored.queue.filter((c) => c.id !== id)),
    queueLength: async () => stored.queue.length,
  } as typeof Db;
}

/** A relay that records what the page sends and speaks for the main room. */
export class FakeRelay {
  events: TransportEvents | null = null;
  frames: Record<string, unknown>[] = [];

  constructor(
    private readonly _mainRoom: string,
    private readonly _box: CryptoBox,
  ) {}

  factory = (events: TransportEvents) => {
    // The main room's newest connection is the one driven; the pins room's stays silent.
    const send = (f: string) => {
      const frame = JSON.parse(f);
      if (frame.type === 'join' && frame.room === this._mainRoom) this.events = events;
      this.frames.push(frame);
    };
    return { send, close: () => {} };
  };

  frame(message: unknown) {
    this.events!.onFrame(JSON.stringify(message));
  }

  /** The texts of the clips this page sent, opened as another device would. */
  async sentTexts(): Promise<string[]> {
    const clips = this.frames.filter((f) => f.type === 'clip').map((f) => f.clip as Record<string, string>);
    return Promise.all(clips.map(async (c) => (await this._box.openClip({ ...c, ts: '', tsMicros: 0 } as never)).text));
  }
}
