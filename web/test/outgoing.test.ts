import { describe, expect, it } from 'vitest';
import { PairingKey } from '../src/core/crypto';
import { MAX_IMAGE_BYTES, MAX_TEXT_BYTES, refuseImage, refuseText, sealedChars } from '../src/core/outgoing';
import { MAX_CIPHERTEXT_CHARS } from '../src/core/relayClient';
import { toBase64 } from '../src/core/base64';

const key = PairingKey.generate().toQrPayload();

describe('what is not sent', () => {
  it.each([
    ['an empty text', '', { kind: 'blank' }],
    ['white space only', ' \n\t\u00a0\u3000 ', { kind: 'blank' }],
    ['the group key', key, { kind: 'groupKey', message: "Not sent: this is your devices' key." }],
    ['the group key among white space', `\n  ${key}\t\n`, { kind: 'groupKey' }],
    [
      '200,000 ASCII characters',
      'x'.repeat(200_000),
      { kind: 'textTooLong', message: 'Not sent: the text is 200,000 bytes, over the limit of 102,400 bytes.' },
    ],
    // Counted in UTF-8 bytes, not characters: 51,201 "é" are 102,402 bytes.
    ['51,201 two-byte letters', 'é'.repeat(51_201), { message: 'Not sent: the text is 102,402 bytes, over the limit of 102,400 bytes.' }],
    ['1,234,567 bytes', 'y'.repeat(1_234_567), { message: 'Not sent: the text is 1,234,567 bytes, over the limit of 102,400 bytes.' }],
  ])('refuses %s', (_name, text, refusal) => {
    expect(refuseText(text, key)).toMatchObject(refusal);
  });

  it.each([
    ['a text at the limit', 'é'.repeat(51_200)],
    ['a text holding the key among other words', `my key is ${key}`],
    ['another key', PairingKey.generate().toQrPayload()],
    ['a text with white space around it', '  hi  '],
  ])('sends %s', (_name, text) => {
    expect(refuseText(text, key)).toBeNull();
  });

  it('refuses an image whose sealed form the relay would refuse, in the words of the other clients', () => {
    expect(MAX_IMAGE_BYTES).toBe(35_999_988);
    expect(sealedChars(MAX_IMAGE_BYTES)).toBeLessThanOrEqual(MAX_CIPHERTEXT_CHARS);
    expect(sealedChars(MAX_TEXT_BYTES)).toBeLessThanOrEqual(MAX_CIPHERTEXT_CHARS);
    expect(refuseImage(MAX_IMAGE_BYTES)).toBeNull();
    expect(refuseImage(60_000_000)).toEqual({
      kind: 'imageTooLarge',
      message: 'Not sent: the image is 60,000,000 bytes, over the limit of 35,999,988 bytes.',
    });
  });

  it.each([0, 1, 2, 3, 47, 1000, 70_000])('seals a %i-byte image within the length the limit is checked on', async (bytes) => {
    const box = await PairingKey.generate().cryptoBox();
    const details = { source: 'é'.repeat(64), device: '👋'.repeat(127), kind: 'image', mime: 'ü'.repeat(255) };
    const sealed = await box.sealClip(toBase64(new Uint8Array(bytes)), details);
    expect(sealed.ciphertext.length).toBeLessThanOrEqual(sealedChars(bytes));
  });
});
