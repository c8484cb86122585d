import { describe, expect, it } from 'vitest';
import { clipsFromHistoryCache, formatIsoMicros, historyCacheRecords, historyItem, parseIsoMicros, remoteClipFromWire } from '../src/core/clip';
import { encodeClip, encodeDelete, parseFrame } from '../src/core/wire';

const wireClip = {
  ciphertext: 'Y2lwaGVy',
  iv: 'bm9uY2U=',
  hash: 'h1',
  source: 'dev-abcdef',
  device: 'Desk',
  kind: 'image',
  mime: 'image/png',
  timestamp: '2026-03-01T10:00:00.123456Z',
};

describe('clip objects from the relay', () => {
  it('reads every field and the time to the microsecond', () => {
    const clip = remoteClipFromWire(wireClip);
    expect(clip).toEqual({
      ok: true,
      value: { ...wireClip, timestamp: undefined, ts: wireClip.timestamp, tsMicros: Date.UTC(2026, 2, 1, 10) * 1000 + 123456 },
    });
  });

  it.each([
    ['no kind, device or mime', { kind: undefined, device: undefined, mime: undefined }, { kind: 'text', device: '', mime: '' }],
    ['a null device', { device: null }, { device: '' }],
    ['an unknown key', { extra: 5 }, {}],
  ])('defaults %s', (_name, change, expected) => {
    const clip = remoteClipFromWire({ ...wireClip, ...change });
    expect(clip.ok && clip.value).toMatchObject(expected);
  });

  it.each([
    ['a numeric ciphertext', { ciphertext: 5 }, '"ciphertext" is not a text'],
    ['no source', { source: undefined }, '"source" is not a text'],
    ['a numeric kind', { kind: 1 }, '"kind" is not a text'],
    ['a time without Z', { timestamp: '2026-03-01T10:00:00' }, 'ISO-8601'],
    ['an impossible date', { timestamp: '2026-02-30T10:00:00Z' }, 'ISO-8601'],
  ])('refuses %s with a reason', (_name, change, reason) => {
    const clip = remoteClipFromWire({ ...wireClip, ...change });
    expect(clip.ok).toBe(false);
    expect(!clip.ok && clip.reason).toContain(reason);
  });

  it('decodes image bytes, and keeps an image that is not base64 without them', () => {
    const clip = remoteClipFromWire(wireClip);
    if (!clip.ok) throw new Error(clip.reason);
    expect(historyItem(clip.value, 'AQID').bytes).toEqual(new Uint8Array([1, 2, 3]));
    const broken = historyItem(clip.value, 'not base64!');
    expect(broken.bytes).toBeUndefined();
    expect(broken.kind).toBe('image');
    expect(historyItem({ ...clip.value, kind: 'video' }, 'AQID').bytes).toBeUndefined();
  });
});

describe('frames', () => {
  it.each([
    ['not JSON', '{', false],
    ['an array', '[1]', false],
    ['a history with a bad clip', JSON.stringify({ type: 'history', clips: [wireClip, { ...wireClip, iv: 3 }] }), true],
    ['a clip without a clip', JSON.stringify({ type: 'clip' }), true],
  ])('refuses %s', (_name, frame, joined) => {
    const parsed = parseFrame(frame);
    expect(parsed.joined).toBe(joined);
    expect(parsed.message.ok).toBe(false);
  });

  it.each([
    ['ack', { type: 'ack', hash: 'h' }, { type: 'ack', hash: 'h' }],
    ['ack of a non-text', { type: 'ack', hash: 5 }, { type: 'ack', hash: null }],
    ['deleted keeps text hashes', { type: 'deleted', hashes: ['a', 1, null, 'b'] }, { type: 'deleted', hashes: ['a', 'b'] }],
    ['deleted without hashes', { type: 'deleted' }, { type: 'deleted', hashes: [] }],
    ['a newer type', { type: 'presence' }, { type: 'other' }],
  ])('reads %s', (_name, message, expected) => {
    expect(parseFrame(JSON.stringify(message)).message).toEqual({ ok: true, value: expected });
  });

  it('writes clip messages compactly in the wire order', () => {
    const clip = { ciphertext: 'c', iv: 'i', hash: 'h', source: 's', device: 'd', kind: 'text', mime: '' };
    expect(encodeClip(clip)).toBe('{"type":"clip","clip":{"ciphertext":"c","iv":"i","hash":"h","source":"s","device":"d","kind":"text","mime":""}}');
    expect(encodeClip(clip, true)).toMatch(/^\{"type":"clip","resend":true,"clip":/);
    expect(encodeDelete(['a'], 'T')).toBe('{"type":"delete","hashes":["a"],"before":"T"}');
  });

  it.each([
    ['2026-03-01T10:00:00Z', '2026-03-01T10:00:00.000Z'],
    ['2026-03-01T10:00:00.5Z', '2026-03-01T10:00:00.500Z'],
    ['2026-03-01T10:00:00.123456Z', '2026-03-01T10:00:00.123456Z'],
    ['2026-03-01T10:00:00.000001Z', '2026-03-01T10:00:00.000001Z'],
  ])('writes the watermark of %s as %s', (input, output) => {
    expect(formatIsoMicros(parseIsoMicros(input)!)).toBe(output);
  });
});

describe('the kept history', () => {
  const clip = (hash: string, ciphertext: string, timestamp: string) => {
    const parsed = remoteClipFromWire({ ...wireClip, hash, ciphertext, timestamp });
    if (!parsed.ok) throw new Error(parsed.reason);
    return parsed.value;
  };

  it('keeps the clips sealed, in order, to the microsecond, without the large ones', () => {
    const clips = [
      clip('h1', 'Y2lwaGVy', '2026-03-01T10:00:00.123456Z'),
      clip('big', 'A'.repeat(64_004), '2026-03-01T10:00:01Z'),
      clip('h2', 'A'.repeat(64_000), '2026-03-01T10:00:02.5Z'),
    ];
    const records = historyCacheRecords(clips);
    expect(records.map((r) => Object.keys(r))).toEqual(Array(2).fill(['ciphertext', 'iv', 'hash', 'source', 'device', 'kind', 'mime', 'ts']));
    expect(records.map((r) => r.ts)).toEqual(['2026-03-01T10:00:00.123456Z', '2026-03-01T10:00:02.500Z']);
    const back = clipsFromHistoryCache(structuredClone(records));
    expect(back.ok && back.value.map((c) => [c.hash, c.tsMicros, c.ciphertext.length])).toEqual([
      ['h1', clips[0]!.tsMicros, 8],
      ['h2', clips[2]!.tsMicros, 64_000],
    ]);
  });

  it.each([
    ['nothing kept', undefined],
    ['a text', 'clips'],
    ['a record without its time', [{ ...wireClip, timestamp: undefined }]],
    ['a record with a broken time', [{ ...wireClip, timestamp: undefined, ts: '2026-02-30T10:00:00Z' }]],
  ])('reads %s as no history', (_name, value) => {
    expect(clipsFromHistoryCache(value).ok).toBe(false);
  });
});
