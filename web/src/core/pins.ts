// Pinned clips live in a room of their own, whose token the group key gives with its own
// label: the main room's history limit never drops them, and the relay sees just another
// room of sealed clips. Pinning sends the clip, still sealed as the main room holds it;
// unpinning deletes it there.
import type { EncryptedClip, RemoteClip } from './clip';
import { HISTORY_LIMIT } from './history';

/**
 * Most clips kept pinned: as many as a room keeps by default and a history list shows.
 * Past it the relay would drop the oldest pin without telling anyone.
 */
export const MAX_PINNED = HISTORY_LIMIT;

/** What to send to the pins room: the clip as the history holds it, nothing opened or sealed again. */
export function pinnedCopy(clip: RemoteClip): EncryptedClip {
  return { ciphertext: clip.ciphertext, iv: clip.iv, hash: clip.hash, source: clip.source, device: clip.device, kind: clip.kind, mime: clip.mime };
}

/** Why `hash` is not pinned now, or null when it may be; `already` means there is nothing to do. */
export function pinRefusal(pinned: readonly RemoteClip[], hash: string): { already: boolean; message: string } | null {
  if (pinned.some((c) => c.hash === hash)) return { already: true, message: 'This clip is pinned already.' };
  if (pinned.length >= MAX_PINNED) {
    return { already: false, message: `Not pinned: ${MAX_PINNED} clips are pinned already, as many as can be kept. Unpin one first.` };
  }
  return null;
}
