import { describe, expect, it } from 'vitest';
import { shareText } from '../src/app/share';

describe('text of a share', () => {
  it.each([
    ['a link alone', { url: 'https://a.example/x' }, false, 'https://a.example/x'],
    ['text with the link inside', { text: 'look https://a.example/x', url: 'https://a.example/x' }, false, 'look https://a.example/x'],
    ['text and a separate link', { title: 'T', text: 'look', url: 'https://a.example/x' }, false, 'look\nhttps://a.example/x'],
    ['a title alone', { title: 'A page' }, false, 'A page'],
    ['a title beside an image', { title: 'photo.jpg' }, true, ''],
    ['blanks only', { text: '  ', url: '' }, false, ''],
  ])('%s', (_name, fields, withImages, expected) => {
    expect(shareText(fields, withImages)).toBe(expected);
  });
});
