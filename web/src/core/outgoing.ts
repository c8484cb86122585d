// What this device refuses to send, and the words it uses to say so. The desktop and the
// CLI refuse the same things in the same words, so a person meets one rule everywhere.
import { MAX_CIPHERTEXT_CHARS } from './relayClient';

/** The largest text, in UTF-8 bytes, that any device of the group sends. */
export const MAX_TEXT_BYTES = 102_400;

const GCM_TAG_BYTES = 16;
const base64Length = (bytes: number): number => 4 * Math.ceil(bytes / 3);

/**
 * The largest image whose sealed form the relay still takes: an image travels as the
 * base64 text of its bytes, sealed (the GCM tag appended), then base64 again, and that
 * last text may not be longer than `ciphertextChars`.
 */
export function largestSealableImage(ciphertextChars: number): number {
  const sealedBytes = Math.floor(ciphertextChars / 4) * 3;
  const plainChars = Math.floor((sealedBytes - GCM_TAG_BYTES) / 4) * 4;
  return (plainChars / 4) * 3;
}

/** The sealed length of an image of `bytes` bytes, as the relay counts it. */
export const sealedImageChars = (bytes: number): number => base64Length(base64Length(bytes) + GCM_TAG_BYTES);

export const MAX_IMAGE_BYTES = largestSealableImage(MAX_CIPHERTEXT_CHARS);

/**
 * Why something is not sent. `blank` says nothing to the person (there was nothing to
 * send); the others carry the sentence to show.
 */
export type Refusal = { kind: 'blank' } | { kind: 'textTooLong' | 'imageTooLarge' | 'groupKey'; message: string };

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
