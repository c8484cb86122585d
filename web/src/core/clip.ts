// Clip records and their map forms. Everything here except the sealed content travels
// in the clear beside it.
import { fromBase64 } from './base64';
import type { FileEntry } from './files';
import { fail, ok, type Result } from './result';

export interface SealedFields {
  readonly ciphertext: string;
  readonly iv: string;
}

/** A sealed clip as this device sends it; the key order is the wire order. */
export interface EncryptedClip extends SealedFields {
  readonly hash: string;
  readonly source: string;
  readonly device: string;
  readonly kind: string;
  readonly mime: string;
}

/** A sealed clip as the relay reports it. `ts` is the relay's ISO text; `tsMicros` orders it. */
export interface RemoteClip extends EncryptedClip {
  readonly ts: string;
  readonly tsMicros: number;
  /** The HTML its seal held beside a formatted text, once opened; never on the wire. */
  readonly html?: string;
}

/** A decrypted clip as the history shows it. */
export interface HistoryItem {
  readonly text: string;
  readonly hash: string;
  /** The sending device's id: its clips stay together whatever it is called. */
  readonly source: string;
  readonly device: string;
  readonly kind: string;
  readonly mime: string;
  /** A formatted text's HTML: previewed sandboxed and written beside the text; absent for none. */
  readonly html?: string;
  /** The decoded image of an image clip; absent for text and for an image that is not base64. */
  readonly bytes?: Uint8Array;
  readonly ts: string;
  readonly tsMicros: number;
  /**
   * The files of a file clip: received ones as sent (names not yet made safe), held ones
   * as picked here.
   */
  readonly files?: readonly HistoryFile[];
  /** Why an image given here has not been sent (it waits here for the person); absent for the room's clips. */
  readonly notSent?: string;
}

/** A file of a file clip: its bytes as received, or the picked file itself until sent. */
export interface HistoryFile {
  readonly name: string;
  readonly folder: boolean;
  readonly size: number;
  readonly data: Uint8Array | Blob;
}

export const isImage = (clip: { kind: string }): boolean => clip.kind === 'image';
export const isFiles = (clip: { kind: string }): boolean => clip.kind === 'file';

export const historyFiles = (files: readonly FileEntry[]): HistoryFile[] =>
  files.map((f) => ({ name: f.name, folder: f.folder, size: f.bytes.length, data: f.bytes }));

export const UNKNOWN_DEVICE = 'Unknown device';
/** The name a device is shown by: as the person typed it, never re-cased. */
export const deviceLabel = (clip: { device: string }): string => clip.device || UNKNOWN_DEVICE;

export function toMap(clip: EncryptedClip): Record<string, string> {
  return {
    ciphertext: clip.ciphertext,
    iv: clip.iv,
    hash: clip.hash,
    source: clip.source,
    device: clip.device,
    kind: clip.kind,
    mime: clip.mime,
  };
}

const ISO_UTC = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z$/;

/** Microseconds since the epoch of an ISO-8601 UTC text with a "Z", or null. */
export function parseIsoMicros(text: string): number | null {
  const m = ISO_UTC.exec(text);
  if (!m) return null;
  const [, y, mo, d, h, mi, s, frac = ''] = m;
  const ms = Date.UTC(+y!, +mo! - 1, +d!, +h!, +mi!, +s!);
  const check = new Date(ms);
  // Reject 2026-02-30 and friends instead of rolling them over.
  if (check.getUTCMonth() !== +mo! - 1 || check.getUTCDate() !== +d! || +h! > 23 || +mi! > 59 || +s! > 59) {
    return null;
  }
  return ms * 1000 + Math.floor(+(frac + '000000').slice(0, 6));
}

/** The watermark form: milliseconds always, microseconds when they are not zero. */
export function formatIsoMicros(micros: number): string {
  const ms = Math.floor(micros / 1000);
  const extra = micros - ms * 1000;
  const base = new Date(ms).toISOString(); // yyyy-mm-ddThh:mm:ss.mmmZ
  return extra === 0 ? base : `${base.slice(0, -1)}${String(extra).padStart(3, '0')}Z`;
}

function text(map: Record<string, unknown>, key: string, fallback?: string): Result<string> {
  const value = map[key];
  if (typeof value === 'string') return ok(value);
  if ((value === undefined || value === null) && fallback !== undefined) return ok(fallback);
  return fail(`"${key}" is not a text`);
}

/** A relay clip object ("timestamp" beside the map form) as a typed record. */
export function remoteClipFromWire(value: unknown, timeKey = 'timestamp'): Result<RemoteClip> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return fail('clip is not an object');
  const map = value as Record<string, unknown>;
  const fields = [
    text(map, 'ciphertext'),
    text(map, 'iv'),
    text(map, 'hash'),
    text(map, 'source'),
    text(map, 'device', ''),
    text(map, 'kind', 'text'),
    text(map, 'mime', ''),
    text(map, timeKey),
  ];
  for (const field of fields) if (!field.ok) return fail(field.reason);
  const [ciphertext, iv, hash, source, device, kind, mime, ts] = fields.map((f) => (f as { value: string }).value) as [
    string, string, string, string, string, string, string, string,
  ];
  const tsMicros = parseIsoMicros(ts);
  if (tsMicros === null) return fail(`"${timeKey}" is not an ISO-8601 UTC time`);
  return ok({ ciphertext, iv, hash, source, device, kind, mime, ts, tsMicros });
}

export function historyItem(clip: RemoteClip, text: string, files?: readonly FileEntry[]): HistoryItem {
  const item = { text, hash: clip.hash, source: clip.source, device: clip.device, kind: clip.kind, mime: clip.mime, ts: clip.ts, tsMicros: clip.tsMicros };
  if (files) return { ...item, files: historyFiles(files) };
  if (!isImage(clip)) return clip.html ? { ...item, html: clip.html } : item;
  const bytes = fromBase64(text);
  return bytes ? { ...item, bytes } : item;
}

/** Clips longer than this stay out of the kept history: it is rewritten on every report. */
export const MAX_CACHED_CIPHERTEXT_CHARS = 64_000;

/**
 * The kept form of a history report, in its order: each clip's fields and its time as
 * "ts", still sealed. Large clips (images, mostly) are left out, as on the desktop.
 */
export function historyCacheRecords(clips: readonly RemoteClip[]): Record<string, string>[] {
  return clips
    .filter((clip) => clip.ciphertext.length <= MAX_CACHED_CIPHERTEXT_CHARS)
    .map((clip) => ({ ...toMap(clip), ts: formatIsoMicros(clip.tsMicros) }));
}

/** The clips of a kept history; anything damaged counts as no history at all. */
export function clipsFromHistoryCache(value: unknown): Result<RemoteClip[]> {
  if (!Array.isArray(value)) return fail('the kept history is not a list');
  const clips: RemoteClip[] = [];
  for (const entry of value) {
    const clip = remoteClipFromWire(entry, 'ts');
    if (!clip.ok) return fail(clip.reason);
    clips.push(clip.value);
  }
  return ok(clips);
}
