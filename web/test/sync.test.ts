import { describe, expect, it } from 'vitest';
import type { RemoteClip } from '../src/core/clip';
import type { ClipDetails } from '../src/core/envelope';
import { PairingKey } from '../src/core/crypto';
import { HistoryStore, groupByDevice, looksLikeCode, metaLine, relativeTime } from '../src/core/history';
import { MemoryStateStore, SyncEngine } from '../src/core/syncEngine';

const box = await PairingKey.generate().cryptoBox();
const T0 = Date.UTC(2026, 2, 1, 12);

/** A clip from another device as the relay reports it, its details sealed. */
async function remote(text: string, ageMs: number, details: Partial<ClipDetails> = {}): Promise<RemoteClip> {
  const sealed = await box.sealClip(text, { source: 'dev-other1', device: 'Desk', kind: 'text', mime: '', ...details });
  const tsMicros = (T0 - ageMs) * 1000;
  return { ...sealed, ts: new Date(tsMicros / 1000).toISOString(), tsMicros };
}

/** A clip from a device of another group: it does not open here. */
async function stranger(text: string, ageMs: number): Promise<RemoteClip> {
  const other = await PairingKey.generate().cryptoBox();
  const sealed = await other.sealClip(text, { source: 'dev-strang', device: 'Elsewhere', kind: 'text', mime: '' });
  const tsMicros = (T0 - ageMs) * 1000;
  return { ...sealed, ts: new Date(tsMicros / 1000).toISOString(), tsMicros };
}

function engine(now = { t: T0 }, state = new MemoryStateStore()) {
  return { engine: new SyncEngine(box, state, 'dev-mine00', () => 'My laptop', () => now.t), now, state };
}

describe('sync rules', () => {
  it('sends a text up to 102,400 UTF-8 bytes once in a row', async () => {
    const { engine: e, state } = engine();
    expect(await e.onLocalText('é'.repeat(51_201))).toEqual([]);
    expect(await state.readLastAppliedHash()).toBeNull();
    const [upload] = await e.onLocalText('é'.repeat(51_200));
    expect(upload?.kind).toBe('upload');
    expect(await e.onLocalText('é'.repeat(51_200))).toEqual([]);
  });

  it('seals images with their kind and media type', async () => {
    const { engine: e } = engine();
    const [upload] = await e.onLocalImage('iVBORw0KGgo=', 'image/png');
    if (upload?.kind !== 'upload') throw new Error('nothing to upload');
    // Nothing about the clip in clear; all of it inside the seal.
    expect(upload.clip).toMatchObject({ source: '', device: '', kind: '', mime: '' });
    const opened = await box.openClip({ ...upload.clip, ts: '', tsMicros: 0 });
    expect(opened).toMatchObject({ text: 'iVBORw0KGgo=', clip: { kind: 'image', mime: 'image/png', source: 'dev-mine00', device: 'My laptop' } });
  });

  it.each([
    ['within its limit', 1_048_576, true],
    ['over its limit', 1_048_577, false],
  ])('sends a text with HTML %s, fingerprinted by the text alone', async (_n, htmlBytes, withHtml) => {
    const { engine: e } = engine();
    const html = `<b>${'x'.repeat(htmlBytes - 3)}`;
    const [upload] = await e.onLocalText('bold', html);
    if (upload?.kind !== 'upload') throw new Error('nothing to upload');
    expect(upload.clip.hash).toBe(await box.fingerprint('bold'));
    const opened = await box.openClip({ ...upload.clip, ts: '', tsMicros: 0 });
    expect(opened.text).toBe('bold');
    expect(opened.clip.html).toBe(withHtml ? html : undefined);
    expect(opened.clip.mime).toBe(withHtml ? 'text/html' : '');
    // The same text copied plain is no new clip.
    expect(await e.onLocalText('bold')).toEqual([]);
    // A megabyte sealed and opened: slow on a busy machine, not a speed check.
  }, 60_000);

  it('applies a formatted text with its HTML, and shows it on its card', async () => {
    const { engine: e } = engine();
    const clip = await remote('bold', 0, { mime: 'text/html', html: '<b>bold</b>' });
    const [apply] = await e.onRemoteSnapshot(clip);
    expect(apply).toMatchObject({ kind: 'apply', text: 'bold', clip: { html: '<b>bold</b>' } });
    const items = await new HistoryStore(box).project([clip]);
    expect(items?.[0]).toMatchObject({ text: 'bold', html: '<b>bold</b>', kind: 'text' });
  });

  it('ignores its own clips and swallows the echo of an applied clip inside 2 s', async () => {
    const { engine: e, now } = engine();
    // Its own by the sender sealed inside, which the relay cannot see.
    expect(await e.onRemoteSnapshot(await remote('mine', 0, { source: 'dev-mine00' }))).toEqual([]);
    const [apply] = await e.onRemoteSnapshot(await remote('theirs', 0, { kind: 'image', mime: 'image/png' }));
    expect(apply).toMatchObject({ kind: 'apply', text: 'theirs', clip: { source: 'dev-other1', device: 'Desk', kind: 'image', mime: 'image/png' } });
    now.t += 1000;
    expect(await e.onLocalText('theirs')).toEqual([]);
  });

  it.each([
    ['61 s old', 61_000, 'offerRestore'],
    ['59 s old', 59_000, 'apply'],
  ])('treats a first clip %s as %s, and a second one as new whatever its age', async (_n, age, kind) => {
    const { engine: e } = engine();
    const first = await remote('first', age);
    expect((await e.onRemoteSnapshot(first))[0]?.kind).toBe(kind);
    expect(await e.onRemoteSnapshot(first)).toEqual([]);
    expect((await e.onRemoteSnapshot(await remote('second', 3_600_000)))[0]?.kind).toBe('apply');
  });

  it('shares the last-applied fingerprint with another engine over the same state', async () => {
    const shared = new MemoryStateStore();
    const a = engine({ t: T0 }, shared).engine;
    const b = engine({ t: T0 }, shared).engine;
    await a.onLocalText('once');
    expect(await b.onLocalText('once')).toEqual([]);
  });
});

describe('history projection', () => {
  it('keeps 25 newest, skips a repeat in a row, and opens only new clips', async () => {
    const clips = await Promise.all(Array.from({ length: 30 }, (_, i) => remote(`t${i}`, i * 1000)));
    const store = new HistoryStore(box);
    let opened = 0;
    const counting = Object.create(box, {
      openAllClips: { value: (list: RemoteClip[]) => ((opened += list.length), box.openAllClips(list)) },
    });
    const counted = new HistoryStore(counting);
    const items = (await counted.project(clips))!;
    expect(items.map((i) => i.text)).toEqual(Array.from({ length: 25 }, (_, i) => `t${i}`));
    expect(opened).toBe(25);
    const newer = await remote('new', -1000);
    await counted.project([...clips, newer]);
    expect(opened).toBe(26);
    const a = await remote('A', 0);
    const b = await remote('B', 2000);
    const repeat = (age: number) => ({ ...a, tsMicros: (T0 - age) * 1000 });
    expect((await store.project([repeat(0), repeat(1000), b, repeat(3000)]))!.map((i) => i.text)).toEqual(['A', 'B', 'A']);
    expect(await store.project([])).toEqual([]);
  });

  it.each([
    ['sealed under another key', async () => ({ ...(await stranger('lost', 1500)) })],
    ['with a changed ciphertext', async () => {
      const clip = await remote('changed', 1500);
      return { ...clip, ciphertext: `A${clip.ciphertext.slice(1)}` };
    }],
    ['paired with another clip\'s fingerprint', async () => ({ ...(await remote('swapped', 1500)), hash: (await remote('other', 0)).hash })],
  ])('leaves out a clip %s and still shows the 25 others', async (_name, bad) => {
    const clips = await Promise.all(Array.from({ length: 26 }, (_, i) => remote(`t${i}`, i * 1000)));
    const items = (await new HistoryStore(box).project([...clips, await bad()]))!;
    expect(items.map((i) => i.text)).toEqual(Array.from({ length: 25 }, (_, i) => `t${i}`));
  });

  it('lets only the newest of overlapping reports stand', async () => {
    const store = new HistoryStore(box);
    const [old, fresh] = [await remote('old', 0), await remote('new', 0)];
    const older = store.project([old]);
    const newer = store.project([fresh]);
    expect(await older).toBeNull();
    expect((await newer)!.map((i) => i.text)).toEqual(['new']);
  });

  it.each([
    [
      'a renamed device under its newest name',
      [['a', 'dev-desk01', 'Desk'], ['b', 'dev-desk01', 'VM'], ['c', 'dev-lap001', 'VM']],
      [['VM', ['c']], ['VM', ['b', 'a']]],
    ],
    [
      'names as typed, an empty one as "Unknown device"',
      [['a', 'dev-vm0001', 'VM'], ['b', 'dev-web001', ''], ['c', 'dev-vm0001', 'vm']],
      [['vm', ['c', 'a']], ['Unknown device', ['b']]],
    ],
  ])('groups by the sending device: %s, most recent group first', async (_name, sent, groups) => {
    // Oldest first: each clip a second after the one before it.
    const clips = await Promise.all(
      sent.map(([text, source, device], i) => remote(text!, (sent.length - i) * 1000, { source: source!, device: device! })),
    );
    const items = (await new HistoryStore(box).project(clips))!;
    expect(groupByDevice(items).map((g) => [g.device, g.items.map((i) => i.text)])).toEqual(groups);
  });
});

describe('texts of the cards', () => {
  const at = (ms: number) => (T0 - ms) * 1000;
  it.each([
    [-30_000, 'just now'],
    [59_000, 'just now'],
    [5 * 60_000, '5m'],
    [3_599_000, '59m'],
    [3_600_000, '1h'],
    [(23 * 60 + 59) * 60_000, '23h'],
  ])('reads an age of %i ms as %s', (age, text) => {
    expect(relativeTime(at(age), T0)).toBe(text);
  });

  it('shows the clock time from a day on', () => {
    expect(relativeTime(at(86_400_000), T0)).toMatch(/^\d{1,2}:\d{2} (AM|PM)$/);
  });

  it('describes an image by format and size', () => {
    const item = { text: '', hash: 'h', source: 'dev-other1', device: '', kind: 'image', mime: 'image/png', bytes: new Uint8Array(1536), ts: '', tsMicros: at(300_000) };
    expect(metaLine(item, T0)).toBe('PNG · 2 KB · 5m');
    expect(metaLine({ ...item, mime: '', bytes: undefined }, T0)).toBe('JPG · 0 KB · 5m');
    expect(metaLine({ ...item, kind: 'text', mime: 'text/html', bytes: undefined, html: '<b>x</b>' }, T0)).toBe('Formatted · 5m');
    expect(metaLine({ ...item, kind: 'text', mime: '', bytes: undefined }, T0)).toBe('5m');
  });

  it.each([
    ['123 456', true],
    ['git status', true],
    ['abcd e', true],
    ['hello world', false],
    ['git status\nmore', false],
  ])('sets %j in monospace: %s', (text, code) => {
    expect(looksLikeCode(text)).toBe(code);
  });
});
