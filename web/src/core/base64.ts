// Standard (RFC 4648 §4) and URL-safe (§5) base64 with padding. Decoding is strict:
// the desktop refuses anything else, and a key or clip that one side accepts and the
// other refuses would split a group.

const STD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

function encodeWith(alphabet: string, bytes: Uint8Array): string {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out += alphabet[n >> 18]! + alphabet[(n >> 12) & 63]! + alphabet[(n >> 6) & 63]! + alphabet[n & 63]!;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    out += alphabet[n >> 18]! + alphabet[(n >> 12) & 63]! + '==';
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    out += alphabet[n >> 18]! + alphabet[(n >> 12) & 63]! + alphabet[(n >> 6) & 63]! + '=';
  }
  return out;
}

/** The browser's own codec where it has one: tens of times faster on a file clip's megabytes. */
interface NativeBase64 {
  toBase64?(this: Uint8Array): string;
}
interface NativeBase64Constructor {
  fromBase64?(text: string, options: { lastChunkHandling: 'loose' }): Uint8Array<ArrayBuffer>;
}
const nativeTo = (Uint8Array.prototype as NativeBase64).toBase64;
const nativeFrom = (Uint8Array as NativeBase64Constructor).fromBase64;

export const toBase64 = (bytes: Uint8Array): string => (nativeTo ? nativeTo.call(bytes) : encodeWith(STD, bytes));
export const toBase64Url = (bytes: Uint8Array): string => encodeWith(URL, bytes);

const STRICT_FORM = /^[A-Za-z0-9+/]*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

const STD_LOOKUP = new Int16Array(128).fill(-1);
for (let i = 0; i < STD.length; ++i) STD_LOOKUP[STD.charCodeAt(i)] = i;

/** Standard base64 with padding, or null for anything else. */
export function fromBase64(text: string): Uint8Array<ArrayBuffer> | null {
  if (text.length % 4 !== 0) return null;
  // The native decoder skips white space and takes missing padding: only text the strict
  // reading below accepts reaches it (padding bits are ignored by both).
  if (nativeFrom) return STRICT_FORM.test(text) ? nativeFrom(text, { lastChunkHandling: 'loose' }) : null;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; ++j) {
      const index = i + j;
      const code = text.charCodeAt(index);
      let v: number;
      if (code === 61 /* = */ && index >= text.length - padding) {
        v = 0;
      } else {
        v = code < 128 ? STD_LOOKUP[code]! : -1;
        if (v < 0) return null;
      }
      n = (n << 6) | v;
    }
    if (o < out.length) out[o++] = (n >> 16) & 255;
    if (o < out.length) out[o++] = (n >> 8) & 255;
    if (o < out.length) out[o++] = n & 255;
  }
  return out;
}
