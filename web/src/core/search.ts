// Finding clips by what a person types, the same way as the desktop and dovrel-cli: every
// word of the query must appear somewhere in the clip, in any order, ignoring case and
// accents. A text is found by its text; an image, which has no words of its own, by
// "image", its format ("png", "jpeg", "jpg"…) and the name of the device that sent it.
// Everything happens here, over clips already opened.
import { isImage, type HistoryItem } from './clip';

/** A stretch of a text, in UTF-16 code units of the text as given. */
export interface TextSpan {
  readonly start: number;
  readonly length: number;
}

const MARK = /^\p{M}$/u;

interface Folded {
  text: string;
  /** For each code unit of the folded text, the stretch of the original it came from. */
  from: number[];
  to: number[];
}

function foldMapped(text: string): Folded {
  let out = '';
  const from: number[] = [];
  const to: number[] = [];
  let at = 0;
  for (const char of text) {
    const start = at;
    at += char.length;
    let piece = '';
    if (char.charCodeAt(0) < 0x80) {
      piece = char.toLowerCase();
    } else {
      for (const part of char.normalize('NFKD')) if (!MARK.test(part)) piece += part;
      piece = caseFold(piece);
    }
    if (piece === '') {
      // A combining mark of its own belongs to the letter before it, and a highlight of
      // that letter takes it along.
      for (let k = to.length - 1; k >= 0 && to[k] === start; k--) to[k] = at;
      continue;
    }
    out += piece;
    for (let k = 0; k < piece.length; k++) {
      from.push(start);
      to.push(at);
    }
  }
  return { text: out, from, to };
}

/**
 * Case folding as the desktop does it, one character at a time: lower case, and the final
 * sigma, whose lower case is its own letter, folded to the sigma it is a form of.
 */
function caseFold(text: string): string {
  return text.toLowerCase().replace(/ς/g, 'σ');
}

/** The form texts are compared in: decomposed, combining marks dropped, case-folded. */
export const fold = (text: string): string => foldMapped(text).text;

/** What an item is found by. */
export function searchableText(item: Pick<HistoryItem, 'kind' | 'text' | 'mime' | 'device'>): string {
  if (!isImage(item)) return item.text;
  const parts = ['image'];
  // "image/svg+xml" is found as "svg"; "image/jpeg" also as the "jpg" of its files.
  const format = (item.mime.split('/')[1] ?? '').split('+')[0] ?? '';
  if (format !== '') {
    parts.push(format);
    if (format.toLowerCase() === 'jpeg') parts.push('jpg');
  }
  if (item.device !== '') parts.push(item.device);
  return parts.join(' ');
}

export class HistorySearch {
  /** The query's words, folded. */
  readonly words: readonly string[];

  constructor(query: string) {
    this.words = [...new Set(fold(query).split(/\s+/u).filter((w) => w !== ''))];
  }

  /** No words: everything matches and nothing is highlighted. */
  get isEmpty(): boolean {
    return this.words.length === 0;
  }

  matchesText(text: string): boolean {
    if (this.isEmpty) return true;
    const folded = fold(text);
    return this.words.every((word) => folded.includes(word));
  }

  matches(item: Pick<HistoryItem, 'kind' | 'text' | 'mime' | 'device'>): boolean {
    return this.matchesText(searchableText(item));
  }

  /** Where the words appear in the text, in order, overlapping or touching stretches merged. */
  highlights(text: string): TextSpan[] {
    if (this.isEmpty) return [];
    const folded = foldMapped(text);
    const found: TextSpan[] = [];
    for (const word of this.words) {
      for (let at = folded.text.indexOf(word); at >= 0; at = folded.text.indexOf(word, at + word.length)) {
        const start = folded.from[at]!;
        const end = folded.to[at + word.length - 1]!;
        found.push({ start, length: end - start });
      }
    }
    found.sort((a, b) => a.start - b.start);
    const merged: TextSpan[] = [];
    for (const span of found) {
      const last = merged[merged.length - 1];
      if (last && span.start <= last.start + last.length) {
        merged[merged.length - 1] = { start: last.start, length: Math.max(last.start + last.length, span.start + span.length) - last.start };
      } else {
        merged.push(span);
      }
    }
    return merged;
  }
}

/** A text split into runs, each marked whether it is a match; rendered as plain text nodes. */
export function highlightRuns(text: string, spans: readonly TextSpan[]): { text: string; match: boolean }[] {
  const runs: { text: string; match: boolean }[] = [];
  let at = 0;
  for (const span of spans) {
    if (span.start > at) runs.push({ text: text.slice(at, span.start), match: false });
    runs.push({ text: text.slice(span.start, span.start + span.length), match: true });
    at = span.start + span.length;
  }
  if (at < text.length) runs.push({ text: text.slice(at), match: false });
  return runs;
}
