// What a clip of the sealed form holds inside its seal: its details and its content,
// padded to a size class so that the ciphertext's length tells only that class. The
// desktop reads and writes the same layout (src/core/crypto/clip_envelope.h).
//
// Layout, version 1 (all lengths big-endian, texts in UTF-8):
//
//   offset  bytes  what
//   0       1      version: 1
//   1       2+n    source: its length n, then its bytes
//   …       2+n    device name
//   …       2+n    kind ("text" or "image")
//   …       2+n    media type (empty for a plain text, "text/html" for a formatted one)
//   …       1      content form: 0 = the plaintext's UTF-8 bytes;
//                                1 = bytes whose standard base64 text is the plaintext
//                                    (an image: its bytes, a quarter smaller than its text);
//                                2 = a text with its formatting: 4 bytes length p, then p
//                                    bytes of the plaintext's UTF-8, then the rest of the
//                                    content: the HTML's UTF-8 bytes
//                                3 = files (kind "file"; the layout is in files.ts)
//   …       4      content length m
//   …       m      content
//   …       …      zero bytes up to paddedLength of everything before them
import { fromBase64, toBase64 } from './base64';

export const ENVELOPE_VERSION = 1;

/** Who sent a clip and what it is: sealed with the content in clips of the sealed form. */
export interface ClipDetails {
  readonly source: string;
  readonly device: string;
  readonly kind: string;
  readonly mime: string;
  /** A text's formatting as HTML, sealed beside the plain text; absent or empty for none. */
  readonly html?: string;
}

/** The longest HTML sent beside a text, in UTF-8 bytes; a received clip with more is refused. */
export const MAX_HTML_BYTES = 1_048_576;
export const HTML_MIME = 'text/html';

/** The longest texts a clip's details may hold, in UTF-16 units, as on the desktop. */
export const DETAIL_LIMITS = { source: 64, device: 255, kind: 32, mime: 255 } as const;

/** Up to 256 bytes: 256; then the next power of two up to 64 KiB; then the next multiple of 64 KiB. */
export function paddedLength(bytes: number): number {
  const smallest = 256;
  const step = 64 * 1024;
  if (bytes <= smallest) return smallest;
  if (bytes <= step) {
    let size = smallest;
    while (size < bytes) size *= 2;
    return size;
  }
  return Math.ceil(bytes / step) * step;
}

/** The most the details take before the content: every field at its limit, 3 UTF-8 bytes a unit. */
export const DETAILS_BYTES =
  1 + 4 * 2 + 3 * (DETAIL_LIMITS.source + DETAIL_LIMITS.device + DETAIL_LIMITS.kind + DETAIL_LIMITS.mime) + 1 + 4;

export class EnvelopeError extends Error {
  override name = 'EnvelopeError';
}

const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** Cut at the limit, never between the halves of a surrogate pair. */
function bounded(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const keep = /[\uD800-\uDBFF]/.test(text[limit - 1]!) ? limit - 1 : limit;
  return text.slice(0, keep);
}

/** The image's bytes when the plaintext is standard base64 that encodes back to itself. */
function imageBytes(plaintext: string): Uint8Array | null {
  if (plaintext === '') return null;
  const bytes = fromBase64(plaintext);
  return bytes && toBase64(bytes) === plaintext ? bytes : null;
}

/**
 * The details and content laid out and padded. A device name over its limit is cut and a
 * media type over its limit left out: receivers refuse what is longer.
 */
export function pack(details: ClipDetails, plaintext: string): Uint8Array<ArrayBuffer> {
  const image = details.kind === 'image' ? imageBytes(plaintext) : null;
  const formatted = details.kind === 'text' && !!details.html;
  let content: Uint8Array;
  if (image) {
    content = image;
  } else if (formatted) {
    const text = utf8.encode(plaintext);
    const html = utf8.encode(details.html!);
    if (html.length > MAX_HTML_BYTES) throw new EnvelopeError(`a text's HTML is over ${MAX_HTML_BYTES} bytes`);
    content = new Uint8Array(4 + text.length + html.length);
    new DataView(content.buffer).setUint32(0, text.length);
    content.set(text, 4);
    content.set(html, 4 + text.length);
    text.fill(0);
    html.fill(0);
  } else {
    content = utf8.encode(plaintext);
  }
  try {
    return layOut(formatted ? { ...details, mime: HTML_MIME } : details, image ? 1 : formatted ? 2 : 0, content);
  } finally {
    content.fill(0);
  }
}

/** Files sealed as one clip: `content` is what packFiles wrote. */
export function packFiles(details: ClipDetails, content: Uint8Array): Uint8Array<ArrayBuffer> {
  return layOut(details, FILES_FORM, content);
}

export const FILES_FORM = 3;

function layOut(details: ClipDetails, form: number, content: Uint8Array): Uint8Array<ArrayBuffer> {
  const fields = [
    bounded(details.source, DETAIL_LIMITS.source),
    bounded(details.device, DETAIL_LIMITS.device),
    bounded(details.kind, DETAIL_LIMITS.kind),
    details.mime.length > DETAIL_LIMITS.mime ? '' : details.mime,
  ].map((field) => utf8.encode(field));
  const used = 1 + fields.reduce((sum, f) => sum + 2 + f.length, 0) + 1 + 4 + content.length;
  const out = new Uint8Array(paddedLength(used));
  const view = new DataView(out.buffer);
  let at = 0;
  out[at++] = ENVELOPE_VERSION;
  for (const field of fields) {
    view.setUint16(at, field.length);
    out.set(field, at + 2);
    at += 2 + field.length;
  }
  out[at++] = form;
  view.setUint32(at, content.length);
  out.set(content, at + 4);
  return out; // the rest is already zero
}

/**
 * Reads what pack wrote; throws EnvelopeError for another version, a length past the end,
 * a field over its limit, text that is not UTF-8, or padding that is not its size class of
 * zeros.
 */
export function unpack(padded: Uint8Array): { details: ClipDetails; plaintext: string; files?: Uint8Array } {
  // A formatted text's HTML comes back in details.html.
  const view = new DataView(padded.buffer, padded.byteOffset, padded.byteLength);
  let at = 0;
  const need = (count: number): void => {
    if (count > padded.length - at) throw new EnvelopeError('sealed clip is shorter than its lengths say');
  };
  const text = (bytes: Uint8Array): string => {
    try {
      return strictUtf8.decode(bytes);
    } catch {
      throw new EnvelopeError('sealed clip is not UTF-8');
    }
  };
  const field = (name: keyof typeof DETAIL_LIMITS): string => {
    need(2);
    const length = view.getUint16(at);
    at += 2;
    need(length);
    const value = text(padded.subarray(at, at + length));
    at += length;
    if (value.length > DETAIL_LIMITS[name]) throw new EnvelopeError(`sealed clip's ${name} is too long`);
    return value;
  };
  need(1);
  if (padded[at++] !== ENVELOPE_VERSION) throw new EnvelopeError('sealed clip has an unknown version');
  const details: ClipDetails = { source: field('source'), device: field('device'), kind: field('kind'), mime: field('mime') };
  need(5);
  const form = padded[at++]!;
  if (form !== 0 && form !== 1 && form !== 2 && form !== FILES_FORM) throw new EnvelopeError("sealed clip's content has an unknown form");
  const length = view.getUint32(at);
  at += 4;
  need(length);
  const content = padded.subarray(at, at + length);
  at += length;
  if (paddedLength(at) !== padded.length || padded.subarray(at).some((b) => b !== 0)) {
    throw new EnvelopeError('sealed clip is not padded to its size class');
  }
  // Files are bytes throughout: their content is handed over as it is (a view into `padded`).
  if (form === FILES_FORM) return { details, plaintext: '', files: content };
  if (form === 2) {
    if (details.kind !== 'text') throw new EnvelopeError('sealed clip has formatting beside an image');
    if (content.length < 4) throw new EnvelopeError('sealed clip is shorter than its lengths say');
    const plainLength = new DataView(content.buffer, content.byteOffset, content.byteLength).getUint32(0);
    if (plainLength > content.length - 4) throw new EnvelopeError('sealed clip is shorter than its lengths say');
    const html = content.subarray(4 + plainLength);
    if (html.length > MAX_HTML_BYTES) throw new EnvelopeError(`sealed clip's HTML is longer than ${MAX_HTML_BYTES} bytes`);
    return { details: { ...details, html: text(html) }, plaintext: text(content.subarray(4, 4 + plainLength)) };
  }
  return { details, plaintext: form === 0 ? text(content) : toBase64(content) };
}
