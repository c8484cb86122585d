// What this device refuses to send, and the words it uses to say so. The desktop and the
// CLI refuse the same things in the same words, so a person meets one rule everywhere.
import { DETAILS_BYTES, paddedLength } from './envelope';
import { sendsIn, type SyncMode } from './syncMode';

/** The largest text, in UTF-8 bytes, that any device of the group sends. */
export const MAX_TEXT_BYTES = 102_400;

const GCM_TAG_BYTES = 16;
const base64Length = (bytes: number): number => 4 * Math.ceil(bytes / 3);

/**
 * The most characters a clip whose content takes `contentBytes` seals to: its details at
 * their longest and the content, padded to their size class, the GCM tag appended, in
 * base64. An image's content is its bytes, not their base64 text.
 */
export const sealedChars = (contentBytes: number): number =>
  base64Length(paddedLength(DETAILS_BYTES + contentBytes) + GCM_TAG_BYTES);

/**
 * The largest image sent. It was once the largest whose ciphertext fit exactly, when images
 * were sealed as base64 text without padding; sealed as bytes and padded it still fits with
 * room to spare, and every client keeps saying the same number.
 */
export const MAX_IMAGE_BYTES = 35_999_988;

/**
 * Why something is not sent. `blank` says nothing to the person (there was nothing to
 * send); the others carry the sentence to show.
 */
export type Refusal =
  | { kind: 'blank' }
  | { kind: 'textTooLong' | 'imageTooLarge' | 'groupKey' | 'paused' | 'receiveOnly' | 'kindOff' | 'tooManyFiles'; message: string };

/** 1234567 as "1,234,567", the same in every locale, as the other clients write it. */
export function withThousands(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

export const utf8Length = (text: string): number => new TextEncoder().encode(text).length;

/**
 * A text is not sent when it is only white space, when it is longer than the limit, or
 * when it is the group's key (`groupKey`: its base64 form), which must never reach the
 * history where every device and every later pairing would see it.
 */
export function refuseText(text: string, groupKey: string): Refusal | null {
  const trimmed = text.trim();
  if (trimmed === '') return { kind: 'blank' };
  if (trimmed === groupKey) return { kind: 'groupKey', message: "Not sent: this is your devices' key." };
  const bytes = utf8Length(text);
  if (bytes > MAX_TEXT_BYTES) {
    return {
      kind: 'textTooLong',
      message: `Not sent: the text is ${withThousands(bytes)} bytes, over the limit of ${withThousands(MAX_TEXT_BYTES)} bytes.`,
    };
  }
  return null;
}

export function refuseImage(byteLength: number): Refusal | null {
  if (byteLength <= MAX_IMAGE_BYTES) return null;
  return {
    kind: 'imageTooLarge',
    message: `Not sent: the image is ${withThousands(byteLength)} bytes, over the limit of ${withThousands(MAX_IMAGE_BYTES)} bytes.`,
  };
}

/**
 * Nothing given here goes out while this device is paused or only receives, and it is
 * refused at once rather than kept: a text given then is never sent later, not even
 * after sending resumes.
 */
export function refuseInMode(mode: SyncMode): Refusal | null {
  if (sendsIn(mode)) return null;
  return mode === 'paused'
    ? { kind: 'paused', message: 'Not sent: syncing is paused on this device.' }
    : { kind: 'receiveOnly', message: 'Not sent: this device only receives.' };
}
