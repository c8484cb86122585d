// Which kinds of clip this device syncs, and the largest image it sends without being
// asked. Stored under the same keys and words as on the desktop and the CLI.
import { MAX_IMAGE_BYTES, type Refusal } from './outgoing';

export interface SyncKinds {
  readonly texts: boolean;
  readonly images: boolean;
  /** Images of more bytes than this are held back until the person sends them. */
  readonly imageLimit: number;
}

export const MEGABYTE = 1_000_000;
export const DEFAULT_SYNC_KINDS: SyncKinds = { texts: true, images: true, imageLimit: 10 * MEGABYTE };

/** The limits a person picks from; the last is the most the relay takes. */
export const IMAGE_LIMIT_CHOICES: readonly number[] = [MEGABYTE, 5 * MEGABYTE, 10 * MEGABYTE, 25 * MEGABYTE, MAX_IMAGE_BYTES];

export const syncKindKeys = {
  texts: 'dovrel.sync.texts',
  images: 'dovrel.sync.images',
  imageLimit: 'dovrel.sync.imageLimit',
} as const;

/**
 * The kinds as stored. Nothing stored, or a word a later version wrote, is the default:
 * a damaged store never stops a device syncing. A limit is bounded by what the relay takes.
 */
export function parseSyncKinds(texts: string | null, images: string | null, imageLimit: string | null): SyncKinds {
  const limit = imageLimit !== null && /^[0-9]+$/.test(imageLimit) ? Number(imageLimit) : 0;
  return {
    texts: texts !== 'off',
    images: images !== 'off',
    imageLimit: limit > 0 ? Math.min(limit, MAX_IMAGE_BYTES) : DEFAULT_SYNC_KINDS.imageLimit,
  };
}

/** The stored words, by key. */
export function formatSyncKinds(kinds: SyncKinds): Record<string, string> {
  return {
    [syncKindKeys.texts]: kinds.texts ? 'on' : 'off',
    [syncKindKeys.images]: kinds.images ? 'on' : 'off',
    [syncKindKeys.imageLimit]: String(kinds.imageLimit),
  };
}

/** "1 MB", "1.5 MB"; the relay's maximum is "Any size". */
export function formatLimit(bytes: number): string {
  if (bytes >= MAX_IMAGE_BYTES) return 'Any size';
  return bytes % MEGABYTE === 0 ? `${bytes / MEGABYTE} MB` : `${(bytes / MEGABYTE).toFixed(1)} MB`;
}

/** What becomes of a clip given here: sent, never sent (its kind is off), or held back. */
export type Outgoing = 'send' | 'skip' | 'hold';

/** `bytes` is the UTF-8 length of a text or the image's length. */
export function judgeOutgoing(kinds: SyncKinds, kind: string, bytes: number): Outgoing {
  if (kind === 'image') {
    if (!kinds.images) return 'skip';
    return bytes > kinds.imageLimit ? 'hold' : 'send';
  }
  return kinds.texts ? 'send' : 'skip';
}

/** Whether a clip of this kind from another device is offered here. */
export const appliesKind = (kinds: SyncKinds, kind: string): boolean =>
  kind === 'image' ? kinds.images : kind === 'file' ? true : kinds.texts; // files have no switch here

export const heldNote = (limit: number): string => `Not sent: larger than ${formatLimit(limit)}.`;

/** The reason a clip of a kind switched off is not sent, in the CLI's words. */
export function refuseKind(kinds: SyncKinds, kind: string): Refusal | null {
  if (judgeOutgoing(kinds, kind, 0) !== 'skip') return null;
  return {
    kind: 'kindOff',
    message: kind === 'image' ? 'Not sent: Sync images is off on this device.' : 'Not sent: Sync texts is off on this device.',
  };
}
