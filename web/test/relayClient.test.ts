import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EncryptedClip } from '../src/core/clip';
import { ClipStore, type TransportEvents } from '../src/core/relayClient';

class FakeRelay {
  connections: { events: TransportEvents; sent: string[]; closed: boolean }[] = [];
  factory = (events: TransportEvents) => {
    const connection = { events, sent: [] as string[], closed: false };
    this.connections.push(connection);
    return { send: (f: string) => connection.sent.push(f), close: () => (connection.closed = true) };
  };
  get current() {
    return this.connections[this.connections.length - 1]!;
  }
  sent(): Record<string, unknown>[] {
    return this.current.sent.map((f) => JSON.parse(f));
  }
  frame(message: unknown) {
    this.current.events.onFrame(JSON.stringify(message));
  }
  drop() {
    this.current.events.onDrop();
  }
}

const clip = (hash: string, ciphertext = 'c'): EncryptedClip => ({ ciphertext, iv: 'i', hash, source: 'dev-aaaaaa', device: 'Phone', kind: 'text', mime: '' });
const wire = (hash: string, timestamp = '2026-03-01T10:00:00.000001Z') => ({ ...clip(hash), timestamp });

let relay: FakeRelay;
let store: ClipStore;
const now = Date.UTC(2026, 2, 1, 12) * 1000;

beforeEach(() => {
  vi.useFakeTimers();
  relay = new FakeRelay();
  store = new ClipStore('room-token', relay.factory, {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as number),
    nowMicros: () => now,
  });
});
afterEach(() => {
  store.close();
  vi.useRealTimers();
});

describe('joining and the history', () => {
  it('joins first and counts the first well-formed frame as joined', async () => {
    const connected = vi.fn();
    store.listen({ connected });
    expect(relay.sent()).toEqual([{ type: 'join', room: 'room-token' }]);
    relay.current.events.onFrame('not json');
    expect(store.isConnected).toBe(false);
    relay.frame({ type: 'history', clips: [] });
    expect(store.isConnected).toBe(true);
    await vi.runAllTicks();
    expect(connected.mock.calls).toEqual([[true]]);
  });

  it('publishes history and the newest clip after the step, and applies live changes', async () => {
    const history = vi.fn();
    const incoming = vi.fn();
    store.listen({ history, incoming });
    relay.frame({ type: 'history', clips: [wire('a'), wire('b')] });
    expect(history).not.toHaveBeenCalled();
    await Promise.resolve();
    expect(history.mock.calls[0]![0].map((c: EncryptedClip) => c.hash)).toEqual(['a', 'b']);
    expect(incoming.mock.calls[0]![0].hash).toBe('b');
    relay.frame({ type: 'clip', clip: wire('a', '2026-03-01T11:00:00Z') });
    relay.frame({ type: 'deleted', hashes: ['b'] });
    expect(store.clips.map((c) => c.hash)).toEqual(['a']);
    relay.frame({ type: 'history', clips: [wire('x'), { bad: true }] });
    expect(store.clips.map((c) => c.hash)).toEqual(['a']);
    await Promise.resolve();
    history.mockClear();
    relay.frame({ type: 'deleted' });
    relay.frame({ type: 'cleared' });
    relay.frame({ type: 'cleared' });
    await Promise.resolve();
    expect(history.mock.calls).toEqual([[[]]]);
  });
});

describe('clips until the relay confirms them', () => {
  it('resends unconfirmed clips after a reconnect, marked as resent, and drops those the history has', () => {
    relay.frame({ type: 'history', clips: [] });
    store.append(clip('sent-before'));
    store.append(clip('stored-meanwhile'));
    store.append(clip('acked'));
    relay.frame({ type: 'ack', hash: 'acked' });
    relay.drop();
    store.append(clip('offline'));
    vi.advanceTimersByTime(500);
    expect(relay.connections).toHaveLength(2);
    relay.frame({ type: 'history', clips: [wire('stored-meanwhile')] });
    expect(relay.sent().slice(1)).toEqual([
      { type: 'clip', resend: true, clip: clip('sent-before') },
      { type: 'clip', clip: clip('offline') },
    ]);
    expect(store.unackedHashes).toEqual(['sent-before', 'offline']);
  });

  it('forgets a rejected clip and replaces a re-sent content', () => {
    relay.frame({ type: 'history', clips: [] });
    store.append(clip('a'));
    store.append(clip('b'));
    store.append(clip('a'));
    expect(store.unackedHashes).toEqual(['b', 'a']);
    relay.frame({ type: 'reject', hash: 'b' });
    expect(store.unackedHashes).toEqual(['a']);
  });

  it('keeps at most 30 and never the one just added past the character budget', () => {
    for (let i = 0; i < 31; ++i) store.append(clip(`h${i}`));
    expect(store.unackedHashes).toHaveLength(30);
    expect(store.unackedHashes[0]).toBe('h1');
    const big = 'x'.repeat(20_000_000);
    store.append(clip('big1', big));
    store.append(clip('big2', big));
    expect(store.unackedHashes).toEqual(['big2']);
    store.append(clip('huge', 'x'.repeat(64_000_001)));
    expect(store.unackedHashes).toEqual(['big2']);
  });
});

describe('offline deletes and clears', () => {
  it('queues them, keeping the last 200, and sends them in order after the join', () => {
    relay.frame({ type: 'history', clips: [wire('a', '2026-03-01T10:00:00.5Z')] });
    relay.drop();
    for (let i = 0; i < 201; ++i) store.deleteHashes([`d${i}`]);
    store.deleteHashes(['a']);
    store.clearAll();
    expect(store.clips).toEqual([]);
    vi.advanceTimersByTime(500);
    relay.frame({ type: 'history', clips: [] });
    const sent = relay.sent().slice(1);
    expect(sent).toHaveLength(200);
    expect(sent[0]).toEqual({ type: 'delete', hashes: ['d3'], before: '2026-03-01T10:00:00.500Z' });
    expect(sent[198]).toEqual({ type: 'delete', hashes: ['a'], before: '2026-03-01T10:00:00.500Z' });
    expect(sent[199]).toEqual({ type: 'clear', before: '2026-03-01T12:00:00.000Z' });
  });
});

describe('reconnecting', () => {
  it('waits 500 ms doubling to 15 s, and any frame resets the wait', () => {
    const waits: number[] = [];
    for (let attempt = 0; attempt < 7; ++attempt) {
      const before = relay.connections.length;
      relay.drop();
      let waited = 0;
      while (relay.connections.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 15000, 15000]);
    relay.current.events.onFrame('not even json');
    relay.drop();
    vi.advanceTimersByTime(499);
    expect(relay.connections).toHaveLength(8);
    vi.advanceTimersByTime(1);
    expect(relay.connections).toHaveLength(9);
  });

  it('refreshes a live connection: a new join that resends what is unconfirmed', () => {
    relay.frame({ type: 'history', clips: [] });
    store.append(clip('a'));
    const first = relay.current;
    store.refresh();
    expect(first.closed).toBe(true);
    expect(store.isConnected).toBe(false);
    expect(relay.connections).toHaveLength(2);
    first.events.onFrame(JSON.stringify({ type: 'ack', hash: 'a' })); // the old socket is no longer heard
    relay.frame({ type: 'history', clips: [] });
    expect(relay.sent()).toEqual([{ type: 'join', room: 'room-token' }, { type: 'clip', resend: true, clip: clip('a') }]);
  });

  it('reconnects at once when asked, and never after close', () => {
    relay.drop();
    relay.drop();
    store.reconnectNow();
    expect(relay.connections).toHaveLength(2);
    relay.drop();
    store.close();
    vi.advanceTimersByTime(60_000);
    expect(relay.connections).toHaveLength(2);
  });
});

describe('clips this device holds', () => {
  // Fingerprints of the form the relay accepts: 43 base64 characters and "=".
  const fp = (name: string) => `${name.padEnd(43, 'A')}=`;
  const held = (name: string, size: number, timestamp = '2026-02-01T08:00:00.000000Z') => ({
    ...wire(fp(name), timestamp),
    ciphertext: 'h'.repeat(size),
    device: `Held ${name}`,
    tsMicros: 0,
    ts: timestamp,
  });
  const ref = (name: string, timestamp: string) => ({ hash: fp(name), timestamp, held: true });
  const storeHolding = (kept: ReturnType<typeof held>[]) => {
    store.close();
    relay = new FakeRelay();
    store = new ClipStore('room-token', relay.factory, undefined, { list: () => kept });
    return store;
  };
  const namedInJoin = () => ((relay.sent()[0]!.held as string[] | undefined) ?? []).map((h) => h.replace(/A*=$/, ''));

  it('names the largest, at most 20, none short, none that is no fingerprint', () => {
    const kept = Array.from({ length: 25 }, (_, i) => held(`c${i + 1}x`, 1000 * (i + 1)));
    storeHolding([...kept, held('short', 50), { ...held('bad', 90_000), hash: 'not/a-hash' }]);
    const named = namedInJoin();
    expect(named).toEqual(Array.from({ length: 20 }, (_, i) => `c${25 - i}x`));
    expect(new TextEncoder().encode(relay.current.sent[0]!).length).toBeLessThanOrEqual(1024);
  });

  it('fills references from the kept copies with the relay time, and from its own history after a reconnect', async () => {
    const kept = [held('kept', 4000)];
    const s = storeHolding(kept);
    const history = vi.fn();
    s.listen({ history });
    expect(namedInJoin()).toEqual(['kept']);
    // The kept history lets go of the clip before the answer: the copy named is used.
    kept.splice(0);
    relay.frame({ type: 'history', clips: [wire('first'), ref('kept', '2026-03-01T10:00:02.000000Z'), wire('last')] });
    await Promise.resolve();
    const clips = history.mock.calls[0]![0] as ReturnType<typeof held>[];
    expect(clips.map((c) => c.hash)).toEqual(['first', fp('kept'), 'last']);
    expect(clips[1]).toMatchObject({ ciphertext: 'h'.repeat(4000), device: 'Held kept', ts: '2026-03-01T10:00:02.000000Z' });
    expect(clips[1]!.tsMicros).toBe(Date.UTC(2026, 2, 1, 10, 0, 2) * 1000);

    relay.drop();
    vi.runAllTimers();
    expect(namedInJoin()).toEqual(['kept']);
    relay.frame({ type: 'history', clips: [ref('kept', '2026-03-01T10:00:05.000000Z')] });
    expect(s.clips.map((c) => c.ciphertext.length)).toEqual([4000]);
  });

  it('drops a history that refers to a clip the join did not name, keeping the one it has', () => {
    const s = storeHolding([]);
    relay.frame({ type: 'history', clips: [wire('a')] });
    relay.drop();
    vi.runAllTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    relay.frame({ type: 'history', clips: [ref('stranger', '2026-03-01T10:00:05.000000Z')] });
    expect(s.clips.map((c) => c.hash)).toEqual(['a']);
    expect(s.isConnected).toBe(true);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });
});
