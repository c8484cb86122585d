// The same rows as the desktop's history search test: both clients find the same clips.
import { describe, expect, it } from 'vitest';
import { HistorySearch, highlightRuns, type TextSpan } from '../src/core/search';

type Item = { kind: string; text: string; mime: string; device: string };
const text = (t: string, device = "Ana's laptop"): Item => ({ kind: 'text', text: t, mime: '', device });
const image = (mime: string, device: string): Item => ({ kind: 'image', text: '', mime, device });
const fox = 'the quick brown fox';

describe('HistorySearch.matches', () => {
  const rows: [string, Item, string, boolean][] = [
    ['word in the middle', text(fox), 'brown', true],
    ['part of a word', text(fox), 'row', true],
    ['several words, any order', text(fox), 'fox  quick', true],
    ['every word must appear', text(fox), 'fox cat', false],
    ['case of the query', text(fox), 'QUICK', true],
    ['case of the text', text('The Quick'), 'the quick', true],
    ['accent in the text', text('Café au lait'), 'cafe', true],
    ['accent in the query', text('cafe noir'), 'CAFÉ', true],
    ['combining accent in the text', text('cafe\u0301'), 'café', true],
    ['letters beyond Latin', text('Ελληνικά'), 'ελληνικα', true],
    ['no match', text(fox), 'zebra', false],
    ['empty query', text(fox), '', true],
    ['blank query', text(fox), ' \t ', true],
    ['text not by its device', text(fox), 'laptop', false],
    ['image by format', image('image/png', "Ana's laptop"), 'PNG', true],
    ['image by jpeg', image('image/jpeg', "Ana's laptop"), 'jpeg', true],
    ['image by jpg', image('image/jpeg', "Ana's laptop"), 'jpg', true],
    ['image by svg', image('image/svg+xml', "Ana's laptop"), 'svg', true],
    ['image not by another format', image('image/png', "Ana's laptop"), 'jpeg', false],
    ['image by device name', image('image/png', "Ana's laptop"), 'laptop', true],
    ['image by device, accents', image('image/png', "Zoë's Mac"), 'zoe', true],
    ['image by format and device', image('image/png', "Ana's laptop"), 'laptop png', true],
    ['image as image', image('image/webp', "Ana's laptop"), 'image', true],
    ['image not by another device', image('image/png', "Ana's laptop"), 'desktop', false],
  ];
  it.each(rows)('%s', (_name, item, query, expected) => {
    expect(new HistorySearch(query).matches(item)).toBe(expected);
  });
});

describe('HistorySearch.highlights', () => {
  const rows: [string, string, string, TextSpan[]][] = [
    ['word in the middle', 'the quick brown fox', 'brown', [{ start: 10, length: 5 }]],
    ['every place a word appears', 'fox, fox', 'FOX', [{ start: 0, length: 3 }, { start: 5, length: 3 }]],
    ['words in order of the text', 'one two', 'two one', [{ start: 0, length: 3 }, { start: 4, length: 3 }]],
    ['overlapping words merge', 'abcd', 'abc bcd', [{ start: 0, length: 4 }]],
    ['accented letter kept', 'Le Café', 'cafe', [{ start: 3, length: 4 }]],
    ['combining mark taken along', 'cafe\u0301!', 'cafe', [{ start: 0, length: 5 }]],
    ['after a surrogate pair', '\u{1F600} smile', 'smile', [{ start: 3, length: 5 }]],
    ['ligature matched by its letters', '\uFB01ne', 'fine', [{ start: 0, length: 3 }]],
    ['no match', 'the quick', 'zebra', []],
    ['empty query', 'the quick', '', []],
  ];
  it.each(rows)('%s', (_name, text, query, expected) => {
    expect(new HistorySearch(query).highlights(text)).toEqual(expected);
  });

  it('splits a text into plain runs around its matches', () => {
    const t = '<b>Café</b>';
    expect(highlightRuns(t, new HistorySearch('cafe').highlights(t))).toEqual([
      { text: '<b>', match: false },
      { text: 'Café', match: true },
      { text: '</b>', match: false },
    ]);
  });
});
