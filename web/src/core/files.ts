// Files as one clip: the content of a sealed clip of kind "file", the names a receiver
// saves them under, and how much one clip may carry. The desktop and the CLI read and
// write the same layout.
//
// Content (all numbers big-endian):
//
//   2      count c, 1 ≤ c ≤ 1000
//   then c entries:
//     2+n  name: its UTF-8 length n, then the bytes (one path component, as the sender named it)
//     1    flags: bit 0 = a folder sent as a zip archive; other bits are ignored
//     8    size s
//     s    the file's bytes
import { EnvelopeError } from './envelope';
import { sealedChars, withThousands } from './outgoing';

/** One file of a clip. `bytes` of a received clip are a view into its content. */
export interface FileEntry {
  readonly name: string;
  /** A folder, sent as a zip archive of its contents ("NAME.zip"). */
  readonly folder: boolean;
  readonly bytes: Uint8Array;
}

export const MAX_FILE_COUNT = 1000;
const FOLDER_FLAG = 1;

/**
 * The longest name sent, in UTF-8 bytes: what file systems allow for one component. A
 * longer one (which no file picker hands over) is cut, so that the most a clip's names
 * take is known and the limit below holds for any files a person picks.
 */
export const MAX_SENT_NAME_BYTES = 255;

/**
 * The most content (count, names, lengths and bytes: filesContentLength) one clip of files
 * carries: the largest whose ciphertext still fits what the relay client sends. Every client
 * judges files by this same length.
 */
export const MAX_FILES_BYTES = 47_970_520;

/** The limit a person is held at until they send anyway, before it meets the one above. */
export const DEFAULT_FILE_LIMIT = 50 * 1024 * 1024;

const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** At most `limit` UTF-8 bytes, never cut inside a character. */
function cutUtf8(name: string, limit: number): Uint8Array {
  const bytes = utf8.encode(name);
  if (bytes.length <= limit) return bytes;
  let end = limit;
  while (end > 0 && (bytes[end]! & 0xc0) === 0x80) --end;
  return bytes.slice(0, end);
}

/** The content's length for files of these names and sizes. */
export function filesContentLength(files: readonly { name: string; size: number }[]): number {
  return files.reduce((sum, f) => sum + 2 + cutUtf8(f.name, MAX_SENT_NAME_BYTES).length + 1 + 8 + f.size, 2);
}

/** The content for these files, in their order. */
export function packFiles(files: readonly FileEntry[]): Uint8Array<ArrayBuffer> {
  if (files.length < 1 || files.length > MAX_FILE_COUNT) {
    throw new EnvelopeError(`a clip holds 1 to ${MAX_FILE_COUNT} files, not ${files.length}`);
  }
  const names = files.map((f) => cutUtf8(f.name, MAX_SENT_NAME_BYTES));
  const length = files.reduce((sum, f, i) => sum + 2 + names[i]!.length + 1 + 8 + f.bytes.length, 2);
  const out = new Uint8Array(length);
  const view = new DataView(out.buffer);
  view.setUint16(0, files.length);
  let at = 2;
  files.forEach((file, i) => {
    const name = names[i]!;
    view.setUint16(at, name.length);
    out.set(name, at + 2);
    at += 2 + name.length;
    out[at++] = file.folder ? FOLDER_FLAG : 0;
    view.setBigUint64(at, BigInt(file.bytes.length));
    out.set(file.bytes, at + 8);
    at += 8 + file.bytes.length;
  });
  return out;
}

/**
 * The files of a content; throws EnvelopeError for a count out of range, a length past the
 * end, a name that is not UTF-8, or bytes left over. Names come as the sender wrote them:
 * see safeFileNames before using one.
 */
export function unpackFiles(content: Uint8Array): FileEntry[] {
  const view = new DataView(content.buffer, content.byteOffset, content.byteLength);
  let at = 0;
  const need = (count: number): void => {
    if (count > content.length - at) throw new EnvelopeError("sealed clip's files are shorter than their lengths say");
  };
  need(2);
  const count = view.getUint16(0);
  at = 2;
  if (count < 1 || count > MAX_FILE_COUNT) throw new EnvelopeError(`sealed clip holds ${count} files`);
  const files: FileEntry[] = [];
  for (let i = 0; i < count; ++i) {
    need(2);
    const nameLength = view.getUint16(at);
    at += 2;
    need(nameLength);
    let name: string;
    try {
      name = strictUtf8.decode(content.subarray(at, at + nameLength));
    } catch {
      throw new EnvelopeError("sealed clip's file name is not UTF-8");
    }
    at += nameLength;
    need(9);
    const folder = (content[at++]! & FOLDER_FLAG) !== 0;
    const size = view.getBigUint64(at);
    at += 8;
    if (size > BigInt(content.length - at)) throw new EnvelopeError("sealed clip's files are shorter than their lengths say");
    files.push({ name, folder, bytes: content.subarray(at, at + Number(size)) });
    at += Number(size);
  }
  if (at !== content.length) throw new EnvelopeError("sealed clip's files are followed by other bytes");
  return files;
}

/** The longest name saved, in UTF-8 bytes; the extension is kept when one is cut. */
export const MAX_SAVED_NAME_BYTES = 200;

const UNSAFE = /[/\\\u0000-\u001f\u007f-\u009f\u2028\u2029]/g;

/** At most `limit` UTF-8 bytes of a text, never cut inside a character. */
function cutText(text: string, limit: number): string {
  return new TextDecoder().decode(cutUtf8(text, limit));
}

/**
 * A name that is safe to save whatever the sender wrote, by the desktop's rules: one
 * component (separators become "_"), no control characters or line breaks (also "_"),
 * nothing hidden (leading dots and blanks go, so never "." or ".."), no trailing blanks,
 * at most MAX_SAVED_NAME_BYTES (the extension kept when it is short), never empty.
 */
export function safeFileName(name: string): string {
  let safe = name.replace(UNSAFE, '_').replace(/^[\s.]+/, '').trimEnd();
  if (utf8.encode(safe).length > MAX_SAVED_NAME_BYTES) {
    const dot = safe.lastIndexOf('.');
    let [stem, extension] = dot > 0 ? [safe.slice(0, dot), safe.slice(dot)] : [safe, ''];
    if (utf8.encode(extension).length > MAX_SAVED_NAME_BYTES / 4) [stem, extension] = [safe, ''];
    safe = cutText(stem, MAX_SAVED_NAME_BYTES - utf8.encode(extension).length).trimEnd() + extension;
  }
  if (safe === '' || safe.startsWith('.')) safe = `file${safe}`;
  return safe;
}

/**
 * Safe names for the files of one clip, in order; a name met before (in any case) gets
 * " (2)", " (3)", … before its extension, so no file takes another's place.
 */
export function safeFileNames(names: readonly string[]): string[] {
  const taken = new Set<string>();
  return names.map((name) => {
    const safe = safeFileName(name);
    const dot = safe.lastIndexOf('.');
    const [stem, extension] = dot > 0 ? [safe.slice(0, dot), safe.slice(dot)] : [safe, ''];
    let candidate = safe;
    for (let n = 2; taken.has(candidate.toLowerCase()); ++n) candidate = `${stem} (${n})${extension}`;
    taken.add(candidate.toLowerCase());
    return candidate;
  });
}

/** "report.pdf", "a.txt, b.txt and c.txt", "a.txt, b.txt, c.txt and 4 more". */
export function fileNamesLine(names: readonly string[], shown = 3): string {
  if (names.length <= 1) return names[0] ?? '';
  if (names.length <= shown) return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `${names.slice(0, shown).join(', ')} and ${names.length - shown} more`;
}

/** 1536 as "1.5 KB": sizes in the units a person reads, powers of 1000 as elsewhere here. */
export function formatSize(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes;
  let unit = '';
  for (const next of units) {
    value /= 1000;
    unit = next;
    if (value < 1000) break;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
}

/** The sentence for files over what one clip carries (`bytes`: the whole content), in the other clients' words. */
export function filesTooLarge(bytes: number): string {
  return `Not sent: the files are ${withThousands(bytes)} bytes, over the limit of ${withThousands(MAX_FILES_BYTES)} bytes.`;
}

/** The limits a person picks from ("Send files up to"), as on the desktop; the last is the most one clip carries. */
export const FILE_LIMIT_CHOICES: readonly number[] = [1_000_000, 10_000_000, 25_000_000, MAX_FILES_BYTES];

/** "1 MB", "25 MB"; the most one clip carries is "Any size". */
export const formatFileLimit = (bytes: number): string => (bytes >= MAX_FILES_BYTES ? 'Any size' : `${bytes / 1_000_000} MB`);

/** A limit as stored, bounded by what one clip carries; anything else is the default. */
export function parseFileLimit(stored: string | null): number {
  const limit = stored !== null && /^[0-9]+$/.test(stored) ? Number(stored) : 0;
  return Math.min(limit > 0 ? limit : DEFAULT_FILE_LIMIT, MAX_FILES_BYTES);
}

/** The ciphertext's length of a clip of files at the limit. */
export const largestSealedChars = (extra = 0): number => sealedChars(MAX_FILES_BYTES + extra);

/**
 * The note on files held back over the chosen limit: "Not sent: larger than 25 MB."; at the
 * most one clip carries the number is given too ("48.0 MB"), as on the desktop.
 */
export function fileHeldNote(limit: number): string {
  const megabytes = Math.min(limit, MAX_FILES_BYTES) / 1_000_000;
  return `Not sent: larger than ${Number.isInteger(megabytes) ? megabytes : megabytes.toFixed(1)} MB.`;
}

/** More files than one clip holds: said before anything is read. */
export function tooManyFiles(count: number): string | null {
  if (count <= MAX_FILE_COUNT) return null;
  return `Not sent: ${withThousands(count)} files, over the limit of ${withThousands(MAX_FILE_COUNT)} files in one clip.`;
}
