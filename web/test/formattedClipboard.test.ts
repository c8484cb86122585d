import { describe, expect, it } from 'vitest';
import { readCopiedText } from '../src/app/formattedClipboard';

describe('formatted text from the clipboard', () => {
  it.each([
    ['text and HTML', { 'text/plain': 'a b', 'text/html': '<b>a</b> b' }, { text: 'a b', html: '<b>a</b> b' }],
    ['HTML alone', { 'text/html': '<p>a</p><p>b</p>' }, { text: 'a\nb', html: '<p>a</p><p>b</p>' }],
    ['text alone', { 'text/plain': 'plain' }, { text: 'plain', html: '' }],
    ['an empty text', { 'text/plain': '' }, { text: '', html: '' }],
    ['no text at all', { 'image/png': 'png' }, null],
  ])('reads %s', async (_name, offered: Record<string, string>, expected) => {
    const read = async (type: string) => offered[type]!;
    expect(await readCopiedText(Object.keys(offered), read)).toEqual(expected);
  });
});
