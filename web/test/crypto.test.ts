import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { fromBase64, toBase64 } from '../src/core/base64';
import type { RemoteClip } from '../src/core/clip';
import { CryptoBox, PairingKey } from '../src/core/crypto';
import { MAX_HTML_BYTES, pack, packFiles as packFilesEnvelope, paddedLength, unpack, type ClipDetails } from '../src/core/envelope';
import { packFiles, unpackFiles } from '../src/core/files';

// The very file the C++ core's tests read: both sides are checked against the same bytes.
const vectors = JSON.parse(readFileSync(new URL('../../tests/core/crypto/vectors.json', import.meta.url), 'utf8')) as {
  masterKey: string;
  roomToken: string;
  pinsRoomToken: string;
  clips: { name: string; plaintext: string; ciphertext: string; iv: string; hash: string }[];
  badUtf8: { ciphertext: string; iv: string };
  truncatedUtf8: { ciphertext: string; iv: string };
  sealed: (ClipDetails & { name: string; plaintext: string; envelope: string; ciphertext: string; iv: string; hash: string })[];
  sealedRefused: { name: string; ciphertext: string; iv: string; hash: string }[];
  sizeClasses: [number, number][];
  sealedFiles: (ClipDetails & {
    name: string;
    files: { name: string; folder: boolean; bytes: string }[];
    content: string;
    envelope: string;
    ciphertext: string;
    iv: string;
    hash: string;
  })[];
  sealedFilesRefused: { name: string; ciphertext: string; iv: string; hash: string }[];
};

/** A clip as the relay reports one of the sealed form: nothing but the seal in clear. */
const asReported = (clip: { ciphertext: string; iv: string; hash: string }): RemoteClip => ({
  ciphertext: clip.ciphertext,
  iv: clip.iv,
  hash: clip.hash,
  source: '',
  device: '',
  kind: '',
  mime: '',
  ts: '2026-03-01T12:00:00.000000Z',
  tsMicros: 0,
});

const key = PairingKey.fromQrPayload(vectors.masterKey);
const box = await key.cryptoBox();

function flip(base64: string, index: number): string {
  const bytes = fromBase64(base64)!;
  bytes[index] = bytes[index]! ^ 1;
  return toBase64(bytes);
}

describe('known answers shared with the desktop', () => {
  it('derives the room token', async () => {
    expect(await key.roomToken()).toBe(vectors.roomToken);
    expect(await key.pinsRoomToken()).toBe(vectors.pinsRoomToken);
  });

  it.each(vectors.clips)('opens and fingerprints $name', async (clip) => {
    expect(await box.open(clip)).toBe(clip.plaintext);
    expect(await box.fingerprint(clip.plaintext)).toBe(clip.hash);
  });

  it.each([
    ['malformed UTF-8', vectors.badUtf8],
    ['truncated UTF-8', vectors.truncatedUtf8],
  ])('refuses %s', async (_name, clip) => {
    await expect(box.open(clip)).rejects.toThrow('UTF-8');
  });

  // Rows of kind file carry their file list as the base64 plaintext, as the desktop holds them.
  const sealedTexts = vectors.sealed.filter((clip) => clip.kind !== 'file');
  const sealedFileLists = vectors.sealed.filter((clip) => clip.kind === 'file');

  it.each(sealedTexts)('lays out the details and content of $name byte for byte', (clip) => {
    const { source, device, kind, mime } = clip;
    // A formatted text carries its HTML among the details; a plain one has none.
    const details = clip.html === undefined ? { source, device, kind, mime } : { source, device, kind, mime, html: clip.html };
    expect(toBase64(pack(details, clip.plaintext))).toBe(clip.envelope);
    expect(unpack(fromBase64(clip.envelope)!)).toEqual({ details, plaintext: clip.plaintext });
  });

  it.each(sealedFileLists)('lays out and opens the file list of $name as the desktop does', async (clip) => {
    const { source, device, kind, mime } = clip;
    const content = fromBase64(clip.plaintext)!;
    expect(toBase64(packFilesEnvelope({ source, device, kind, mime }, content))).toBe(clip.envelope);
    const opened = await box.openClip(asReported(clip));
    expect(opened.clip).toMatchObject({ source, device, kind, mime, hash: clip.hash });
    // Flags this client does not know are ignored, so the list is compared read, not re-laid out.
    expect(opened.files).toEqual(unpackFiles(content));
    expect(await box.fingerprint(content)).toBe(clip.hash);
  });

  it.each(sealedTexts)('opens $name to its details and content', async (clip) => {
    const opened = await box.openClip(asReported(clip));
    expect(opened.text).toBe(clip.plaintext);
    expect(opened.clip).toMatchObject({ source: clip.source, device: clip.device, kind: clip.kind, mime: clip.mime, hash: clip.hash });
    expect(opened.clip.html).toBe(clip.html);
    expect(await box.fingerprint(clip.plaintext)).toBe(clip.hash);
  });

  it.each([
    ['1 MiB of HTML', MAX_HTML_BYTES, true],
    ['one byte over', MAX_HTML_BYTES + 1, false],
  ])('keeps a formatted text with %s within its limit', async (_name, htmlBytes, opens) => {
    const html = `<p>${'x'.repeat(htmlBytes - 3)}`;
    const details = { source: 'dev-abcdef', device: 'Desk', kind: 'text', mime: 'text/html', html };
    if (opens) {
      const opened = await box.openClip(asReported(await box.sealClip('xx', details)));
      expect(opened.text).toBe('xx');
      expect(opened.clip.html).toBe(html);
      return;
    }
    expect(() => pack(details, 'xx')).toThrow('HTML');
    // Another client's clip with one byte more, in the same size class, is refused.
    const layout = pack({ ...details, html: html.slice(0, -1) }, 'xx');
    const contentAt = layout.findIndex((b, i) => b === 2 && layout[i + 1] === 0 && layout[i + 2] === 0x10);
    const view = new DataView(layout.buffer);
    const length = view.getUint32(contentAt + 1);
    view.setUint32(contentAt + 1, length + 1);
    layout[contentAt + 5 + length] = 0x78;
    expect(() => unpack(layout)).toThrow('HTML');
    // A megabyte sealed and opened: slow on a busy machine, not a speed check.
  }, 60_000);

  it.each(vectors.sealedRefused)('refuses a sealed clip with $name', async (clip) => {
    await expect(box.openClip(asReported(clip))).rejects.toThrow();
  });

  it.each(vectors.sizeClasses)('pads %i bytes to %i', (bytes, size) => {
    expect(paddedLength(bytes)).toBe(size);
  });

  it.each(vectors.sealedFiles)('lays out files: $name, byte for byte', (clip) => {
    const { source, device, kind, mime } = clip;
    const files = clip.files.map((f) => ({ name: f.name, folder: f.folder, bytes: fromBase64(f.bytes)! }));
    expect(toBase64(packFiles(files))).toBe(clip.content);
    expect(toBase64(packFilesEnvelope({ source, device, kind, mime }, fromBase64(clip.content)!))).toBe(clip.envelope);
    const read = unpackFiles(fromBase64(clip.content)!).map((f) => ({ name: f.name, folder: f.folder, bytes: toBase64(f.bytes) }));
    expect(read).toEqual(clip.files);
  });

  it.each(vectors.sealedFiles)('opens files: $name, fingerprinted over their content', async (clip) => {
    const opened = await box.openClip(asReported(clip));
    expect(opened.clip).toMatchObject({ source: clip.source, device: clip.device, kind: 'file', mime: '', hash: clip.hash });
    expect(opened.files!.map((f) => ({ name: f.name, folder: f.folder, bytes: toBase64(f.bytes) }))).toEqual(clip.files);
    expect(await box.fingerprint(fromBase64(clip.content)!)).toBe(clip.hash);
  });

  it.each(vectors.sealedFilesRefused)('refuses files with $name', async (clip) => {
    await expect(box.openClip(asReported(clip))).rejects.toThrow();
  });

  it.each(vectors.clips)('opens $name of the older form with its details in clear', async (clip) => {
    const old = { ...asReported(clip), source: 'dev-old001', device: 'Old laptop', kind: 'text' };
    expect(await box.openClip(old)).toEqual({ clip: old, text: clip.plaintext });
  });
});

describe('pairing key', () => {
  it.each([
    ['surrounding blanks', `  ${vectors.masterKey} `],
    ['trailing line break', `${vectors.masterKey}\n`],
  ])('accepts a payload with %s', (_name, payload) => {
    expect(PairingKey.fromQrPayload(payload).toQrPayload()).toBe(vectors.masterKey);
  });

  it.each([
    ['31 bytes', toBase64(new Uint8Array(31)), 'master key must be 32 bytes, got 31'],
    ['33 bytes', toBase64(new Uint8Array(33)), 'master key must be 32 bytes, got 33'],
    ['not base64', 'not a key!', 'not base64'],
    ['URL-safe alphabet', vectors.roomToken, 'not base64'],
  ])('refuses %s', (_name, payload, message) => {
    expect(() => PairingKey.fromQrPayload(payload)).toThrow(message);
  });

  it('generates 44-character payloads that read back to the same bytes', () => {
    const generated = PairingKey.generate();
    const payload = generated.toQrPayload();
    expect(payload).toHaveLength(44);
    expect(PairingKey.fromQrPayload(payload).bytes).toEqual(generated.bytes);
    expect(PairingKey.generate().toQrPayload()).not.toBe(payload);
  });

  it('gives a URL-safe room token that one changed byte changes', async () => {
    const token = await key.roomToken();
    expect(token).toHaveLength(44);
    expect(token.endsWith('=')).toBe(true);
    expect(token).not.toMatch(/[+/]/);
    const other = new Uint8Array(key.bytes);
    other[0] = other[0]! ^ 1;
    expect(await new PairingKey(other).roomToken()).not.toBe(token);
  });
});

describe('crypto box', () => {
  it('seals to a fresh nonce and the same fingerprint, and opens its own clips', async () => {
    const a = await box.seal('same text', 'dev-abcdef');
    const b = await box.seal('same text', 'dev-abcdef');
    expect(a.iv).not.toBe(b.iv);
    expect(a.ciphertext).not.toBe(b.ciphertext);
    expect(a.hash).toBe(b.hash);
    expect(a).toMatchObject({ source: '', device: '', kind: '', mime: '' });
    expect(await box.open(a)).toBe('same text');
    const twin = await PairingKey.fromQrPayload(vectors.masterKey).cryptoBox();
    expect(await twin.open(b)).toBe('same text');
  });

  it.each([
    ['a 1-character text', 'x', 'Anna'],
    ['a 200-character text', 'y'.repeat(200), 'Anna'],
    ['a 200-character text from a long-named device', 'y'.repeat(200), 'Anna\'s phone in the kitchen'],
  ])('seals %s to the smallest size class', async (_name, text, device) => {
    const sealed = await box.sealClip(text, { source: 'dev-abcdef', device, kind: 'text', mime: '' });
    expect(fromBase64(sealed.ciphertext)).toHaveLength(256 + 16);
  });

  it('seals an image as its bytes and opens it to its base64 text', async () => {
    const picture = toBase64(new Uint8Array(900).map((_, i) => i));
    const sealed = await box.sealClip(picture, { source: 'dev-abcdef', device: 'Desk', kind: 'image', mime: 'image/png' });
    // 900 bytes and the details fit 1 KiB; their 1,200-character text would need 2 KiB.
    expect(fromBase64(sealed.ciphertext)).toHaveLength(1024 + 16);
    const opened = await box.openClip(asReported(sealed));
    expect(opened).toMatchObject({ text: picture, clip: { kind: 'image', mime: 'image/png', device: 'Desk' } });
  });

  it.each([
    ['a name over 255 units, cut whole', { device: 'é'.repeat(254) + '👋' }, { device: 'é'.repeat(254) }],
    ['a media type over 255 units, left out', { kind: 'image', mime: 'x'.repeat(256) }, { mime: '' }],
  ])('seals %s as every receiver still opens it', async (_name, given, expected) => {
    const details = { source: 'dev-abcdef', device: 'Desk', kind: 'text', mime: '', ...given };
    const sealed = await box.sealClip('content', details);
    expect((await box.openClip(asReported(sealed))).clip).toMatchObject(expected);
  });

  it('opens a tag-only cipher field to the empty text', async () => {
    const empty = vectors.clips.find((c) => c.name === 'empty')!;
    expect(fromBase64(empty.ciphertext)).toHaveLength(16);
    expect(await box.open(empty)).toBe('');
  });

  it('refuses a cipher field shorter than the tag', async () => {
    await expect(box.open({ ciphertext: toBase64(new Uint8Array(15)), iv: vectors.clips[0]!.iv })).rejects.toThrow(
      'ciphertext shorter than GCM MAC',
    );
  });

  const ascii = vectors.clips[0]!;
  it.each([
    ['first cipher byte', { ...ascii, ciphertext: flip(ascii.ciphertext, 0) }],
    ['last tag byte', { ...ascii, ciphertext: flip(ascii.ciphertext, fromBase64(ascii.ciphertext)!.length - 1) }],
    ['nonce', { ...ascii, iv: flip(ascii.iv, 5) }],
    ['bad base64', { ...ascii, ciphertext: '***' }],
  ])('refuses a clip with a changed %s', async (_name, clip) => {
    await expect(box.open(clip)).rejects.toThrow();
  });

  it('does not open clips sealed under another key', async () => {
    const stranger = await PairingKey.generate().cryptoBox();
    await expect(stranger.open(ascii)).rejects.toThrow();
  });

  it('fails a batch as a whole when one clip is damaged', async () => {
    expect(await box.openAll([])).toEqual([]);
    const damaged = { ...ascii, ciphertext: flip(ascii.ciphertext, 0) };
    await expect(box.openAll([ascii, damaged, ascii])).rejects.toThrow();
    expect(await box.openAll(vectors.clips)).toEqual(vectors.clips.map((c) => c.plaintext));
  });

  it('refuses a master key of the wrong length', async () => {
    await expect(CryptoBox.fromMasterKey(new Uint8Array(16))).rejects.toThrow('master key must be 32 bytes, got 16');
  });
});
