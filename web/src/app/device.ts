// The device's identity as the other devices see it.

const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

/** "dev-" and six base-36 characters, like every other device of the group. */
export function newDeviceId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  // 252 is the largest multiple of 36 below 256: rejection keeps the letters uniform.
  let id = '';
  while (id.length < 6) {
    for (const b of bytes) if (b < 252 && id.length < 6) id += ID_ALPHABET[b % 36];
    crypto.getRandomValues(bytes);
  }
  return `dev-${id}`;
}

export function defaultDeviceName(userAgent: string): string {
  if (/Android/i.test(userAgent)) return /Mobile/i.test(userAgent) ? 'Android phone' : 'Android tablet';
  if (/iPhone/i.test(userAgent)) return 'iPhone';
  if (/iPad/i.test(userAgent)) return 'iPad';
  if (/Windows/i.test(userAgent)) return 'Browser on Windows';
  if (/Mac OS X|Macintosh/i.test(userAgent)) return 'Browser on Mac';
  if (/CrOS/i.test(userAgent)) return 'Chromebook';
  if (/Linux/i.test(userAgent)) return 'Browser on Linux';
  return 'Browser';
}
