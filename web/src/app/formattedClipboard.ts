// Formatted text between the page and the browser's clipboard: both formats in one item,
// so a rich editor pastes the formatting and a plain field the text.
import { plainTextOfHtml } from '../core/formatted';

/** A text as the clipboard offers it; `html` is empty when the copy has no formatting. */
export interface CopiedText {
  text: string;
  html: string;
}

/**
 * The text of one clipboard item (a ClipboardItem's types, or a paste event's data). A
 * copy with HTML and no plain text gets its plain text made from the HTML, as on the
 * desktop.
 */
export async function readCopiedText(types: readonly string[], read: (type: string) => Promise<string>): Promise<CopiedText | null> {
  const text = types.includes('text/plain') ? await read('text/plain') : '';
  const html = types.includes('text/html') ? await read('text/html') : '';
  if (text === '' && html === '') return types.includes('text/plain') ? { text: '', html: '' } : null;
  return { text: text === '' ? plainTextOfHtml(html) : text, html };
}

/** Writes the text, with its HTML beside it in the same item when it has some. */
export async function writeCopiedText(clipboard: Clipboard, text: string, html: string | undefined): Promise<void> {
  if (!html || typeof ClipboardItem === 'undefined') {
    await clipboard.writeText(text);
    return;
  }
  await clipboard.write([
    new ClipboardItem({
      'text/plain': new Blob([text], { type: 'text/plain' }),
      'text/html': new Blob([html], { type: 'text/html' }),
    }),
  ]);
}
