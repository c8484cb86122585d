import { describe, expect, it } from 'vitest';
import type { RemoteClip } from '../src/core/clip';
import { PairingKey } from '../src/core/crypto';
import {
  DEFAULT_FILE_LIMIT,
  fileHeldNote,
  fileNamesLine,
  filesContentLength,
  filesTooLarge,
  MAX_FILES_BYTES,
  packFiles,
  parseFileLimit,
  safeFileName,
  safeFileNames,
  unpackFiles,
  largestSealedChars,
} from '../src/core/files';
import { MAX_CIPHERTEXT_CHARS } from '../src/core/relayClient';
import { MEGABYTE } from '../src/core/syncKinds';

const utf8 = new TextEncoder();
const bytes = (text: string) => utf8.encode(text);

/** Content bytes written out by hand, apart from packFiles. */
function content(count: number, ...entries: [name: Uint8Array, flags: number, size: bigint, data: Uint8Array][]): Uint8Array {
  const parts: number[] = [count >> 8, count & 255];
  for (const [name, flags, size, data] of entries) {
    parts.push(name.length >> 8, name.length & 255, ...name, flags);
    for (let shift = 56n; shift >= 0n; shift -= 8n) parts.push(Number((size >> shift) & 255n));
    parts.push(...data);
  }
  return new Uint8Array(parts);
}

describe('files in one clip', () => {
  it.each([
    ['one file', [{ name: 'a.txt', folder: false, bytes: bytes('hi') }]],
    ['an empty file and a folder', [{ name: 'empty', folder: false, bytes: new Uint8Array(0) }, { name: 'Photos.zip', folder: true, bytes: new Uint8Array([80, 75, 5, 6]) }]],
    // Names travel as the sender wrote them; only saving makes them safe.
    ['hostile names', ['../x', 'a/b', 'line\nbreak', '.bashrc', 'Grüße 👋.txt'].map((name) => ({ name, folder: false, bytes: bytes(name) }))],
  ])('writes and reads back %s byte for byte', (_name, files) => {
    const packed = packFiles(files);
    expect(packed.length).toBe(filesContentLength(files.map((f) => ({ name: f.name, size: f.bytes.length }))));
    const read = unpackFiles(packed);
    expect(read.map((f) => [f.name, f.folder, [...f.bytes]])).toEqual(files.map((f) => [f.name, f.folder, [...f.bytes]]));
  });

  it('lays out count, name, flags, size and bytes big-endian', () => {
    const packed = packFiles([{ name: 'é', folder: true, bytes: new Uint8Array([9]) }]);
    expect([...packed]).toEqual([0, 1, 0, 2, 0xc3, 0xa9, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9]);
  });

  it('reads only bit 0 of the flags', () => {
    const [file] = unpackFiles(content(1, [bytes('x'), 0xfe, 1n, new Uint8Array([7])]));
    expect(file!.folder).toBe(false);
  });

  it.each([
    ['no files', content(0)],
    ['1001 files', content(1001, ...Array.from({ length: 1001 }, () => [bytes('x'), 0, 0n, new Uint8Array(0)] as [Uint8Array, number, bigint, Uint8Array]))],
    ['a count alone', new Uint8Array([0, 1])],
    ['a name past the end', content(1, [bytes('abc'), 0, 0n, new Uint8Array(0)]).subarray(0, 5)],
    ['a size past the end', content(1, [bytes('a'), 0, 5n, new Uint8Array(4)])],
    ['a size beyond any number of bytes', content(1, [bytes('a'), 0, 0xffffffffffffffffn, new Uint8Array(4)])],
    ['bytes after the last file', content(1, [bytes('a'), 0, 1n, new Uint8Array(2)])],
    ['a name that is not UTF-8', content(1, [new Uint8Array([0xc3, 0x28]), 0, 0n, new Uint8Array(0)])],
    ['fewer files than counted', content(2, [bytes('a'), 0, 0n, new Uint8Array(0)])],
  ])('refuses %s', (_name, malformed) => {
    expect(() => unpackFiles(malformed)).toThrow(/sealed clip/);
  });

  it('cuts a name longer than any file system allows, never inside a character', () => {
    const [file] = unpackFiles(packFiles([{ name: 'é'.repeat(200), folder: false, bytes: new Uint8Array(0) }]));
    expect(file!.name).toBe('é'.repeat(127));
  });

  it('carries the largest content whose ciphertext fits what the relay client sends, and no more', () => {
    expect(largestSealedChars()).toBeLessThanOrEqual(MAX_CIPHERTEXT_CHARS);
    expect(largestSealedChars(1)).toBeGreaterThan(MAX_CIPHERTEXT_CHARS);
  });

  it('says in the other clients\' words what is too large, and bounds a chosen limit by it', () => {
    expect(filesTooLarge(60_000_000)).toBe('Not sent: the files are 60,000,000 bytes, over the limit of 47,970,520 bytes.');
    expect([MEGABYTE, 25 * MEGABYTE, 1_500_000, MAX_FILES_BYTES, DEFAULT_FILE_LIMIT].map(fileHeldNote)).toEqual([
      'Not sent: larger than 1 MB.',
      'Not sent: larger than 25 MB.',
      'Not sent: larger than 1.5 MB.',
      'Not sent: larger than 48.0 MB.',
      'Not sent: larger than 48.0 MB.',
    ]);
    expect([null, 'junk', '0', '1000000', '99999999999'].map(parseFileLimit)).toEqual([MAX_FILES_BYTES, MAX_FILES_BYTES, MAX_FILES_BYTES, 1_000_000, MAX_FILES_BYTES]);
  });

  it.each([
    [['a.txt'], 'a.txt'],
    [['a.txt', 'b.txt', 'c.txt'], 'a.txt, b.txt and c.txt'],
    [['a', 'b', 'c', 'd', 'e'], 'a, b, c and 2 more'],
  ])('names %j on the card as "%s"', (names, line) => {
    expect(fileNamesLine(names)).toBe(line);
  });
});

describe('names a received file is saved under', () => {
  it.each([
    ['report.pdf', 'report.pdf'],
    ['../x', '_x'],
    ['..', 'file'],
    ['.', 'file'],
    ['a/b', 'a_b'],
    ['a\\b', 'a_b'],
    ['/etc/passwd', '_etc_passwd'],
    ['line\nbreak', 'line_break'],
    ['tab\there\u0000nul\u007f\u0085', 'tab_here_nul__'],
    ['.bashrc', 'bashrc'],
    ['...hidden', 'hidden'],
    ['a..b', 'a..b'],
    ['trailing. ', 'trailing.'],
    ['  .. /x', '_x'],
    ['', 'file'],
    ['   ', 'file'],
    ['Grüße 👋.txt', 'Grüße 👋.txt'],
  ])('%j → %j', (name, safe) => {
    expect(safeFileName(name)).toBe(safe);
  });

  it('bounds a long name to 200 UTF-8 bytes, never inside a character, keeping a short extension', () => {
    expect(safeFileName(`${'a'.repeat(300)}.tar.gz`)).toBe(`${'a'.repeat(197)}.gz`);
    expect(safeFileName('👋'.repeat(60))).toBe('👋'.repeat(50));
    expect(safeFileName(`${'b'.repeat(199)}👋`)).toBe('b'.repeat(199));
    // An "extension" longer than a quarter of the bound is part of the name.
    expect(safeFileName(`x.${'e'.repeat(250)}`)).toBe(`x.${'e'.repeat(198)}`);
  });

  it('numbers a name met before, ignoring case, before its extension', () => {
    expect(safeFileNames(['a.txt', 'A.TXT', 'a.txt', 'b', '../b', 'a (2).txt'])).toEqual(['a.txt', 'A (2).TXT', 'a (3).txt', 'b', '_b', 'a (2) (2).txt']);
  });
});

describe('sealed files between devices', () => {
  const key = PairingKey.generate();
  const asReported = (clip: { ciphertext: string; iv: string; hash: string }): RemoteClip => ({ ...clip, source: '', device: '', kind: '', mime: '', ts: '', tsMicros: 0 });

  it('opens to the files and details, fingerprinted over the content bytes', async () => {
    const box = await key.cryptoBox();
    const files = [{ name: 'a.txt', folder: false, bytes: bytes('alpha') }, { name: '../b', folder: false, bytes: new Uint8Array([0, 255]) }];
    const packed = packFiles(files);
    const sealed = await box.sealFiles(packed, { source: 'dev-desk01', device: 'Desk', kind: 'file', mime: '' });
    expect(sealed.hash).toBe(await box.fingerprint(packFiles(files)));
    const opened = await box.openClip(asReported(sealed));
    expect(opened.clip).toMatchObject({ source: 'dev-desk01', device: 'Desk', kind: 'file', mime: '' });
    expect(opened.files!.map((f) => [f.name, [...f.bytes]])).toEqual([['a.txt', [...bytes('alpha')]], ['../b', [0, 255]]]);
    expect(opened.text).toBe('a.txt\n../b');
    // Another content's fingerprint does not open.
    await expect(box.openClip({ ...asReported(sealed), hash: await box.fingerprint('a.txt\n../b') })).rejects.toThrow('fingerprint');
  });
});
