// The relay's messages as typed records. A frame that does not validate is a value
// with a reason; the caller decides to ignore it.
import { parseIsoMicros, remoteClipFromWire, toMap, type EncryptedClip, type RemoteClip } from './clip';
import { fail, ok, type Result } from './result';

export type Incoming =
  | { type: 'ack'; hash: string | null }
  | { type: 'reject'; hash: string | null }
  | { type: 'history'; clips: RemoteClip[]; held: HeldReference[] }
  | { type: 'clip'; clip: RemoteClip }
  | { type: 'deleted'; hashes: string[] }
  | { type: 'cleared' }
  | { type: 'other' };

/**
 * A history entry that stands for a clip the join named as held: the relay's time for it,
 * and where it goes in the history (its index among all entries).
 */
export interface HeldReference {
  index: number;
  hash: string;
  ts: string;
  tsMicros: number;
}

/** Outcome of one frame: `joined` says the frame counts as a sign of a live join. */
export type Parsed = { joined: boolean; message: Result<Incoming> };

export function parseFrame(frame: string): Parsed {
  let value: unknown;
  try {
    value = JSON.parse(frame);
  } catch {
    return { joined: false, message: fail('frame is not JSON') };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return { joined: false, message: fail('frame is not an object') };
  }
  return { joined: true, message: parseMessage(value as Record<string, unknown>) };
}

function parseMessage(map: Record<string, unknown>): Result<Incoming> {
  switch (map.type) {
    case 'ack':
    case 'reject':
      return ok({ type: map.type, hash: typeof map.hash === 'string' ? map.hash : null });
    case 'history': {
      if (!Array.isArray(map.clips)) return fail('"clips" is not an array');
      const clips: RemoteClip[] = [];
      const held: HeldReference[] = [];
      for (const [index, entry] of map.clips.entries()) {
        const reference = heldReference(entry, index);
        if (reference !== null) {
          if (!reference.ok) return fail(reference.reason);
          held.push(reference.value);
          continue;
        }
        const clip = remoteClipFromWire(entry);
        if (!clip.ok) return fail(clip.reason);
        clips.push(clip.value);
      }
      return ok({ type: 'history', clips, held });
    }
    case 'clip': {
      const clip = remoteClipFromWire(map.clip);
      return clip.ok ? ok({ type: 'clip', clip: clip.value }) : fail(clip.reason);
    }
    case 'deleted': {
      const hashes = Array.isArray(map.hashes) ? map.hashes.filter((h): h is string => typeof h === 'string') : [];
      return ok({ type: 'deleted', hashes });
    }
    case 'cleared':
      return ok({ type: 'cleared' });
    default:
      return ok({ type: 'other' });
  }
}

/** null when the entry is not a reference ({"hash","timestamp","held":true}). */
function heldReference(entry: unknown, index: number): Result<HeldReference> | null {
  if (typeof entry !== 'object' || entry === null || (entry as Record<string, unknown>).held !== true) return null;
  const { hash, timestamp } = entry as Record<string, unknown>;
  if (typeof hash !== 'string') return fail('"hash" is not a string');
  const tsMicros = typeof timestamp === 'string' ? parseIsoMicros(timestamp) : null;
  if (tsMicros === null) return fail('"timestamp" is not an ISO-8601 UTC time');
  return ok({ index, hash, ts: timestamp as string, tsMicros });
}

/** The join; `held` names fingerprints of sealed clips this device holds (none: the plain join). */
export const encodeJoin = (room: string, held: readonly string[] = []): string =>
  JSON.stringify(held.length > 0 ? { type: 'join', room, held } : { type: 'join', room });

export function encodeClip(clip: EncryptedClip, resend = false): string {
  const map = toMap(clip);
  return JSON.stringify(resend ? { type: 'clip', resend: true, clip: map } : { type: 'clip', clip: map });
}

export const encodeDelete = (hashes: readonly string[], before: string): string =>
  JSON.stringify({ type: 'delete', hashes, before });

export const encodeClear = (before: string): string => JSON.stringify({ type: 'clear', before });
