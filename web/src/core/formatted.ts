// Formatted text on the page: the plain text a piece of HTML reads as, and the document
// that previews it. The HTML comes from another device: it is never put into this page,
// only into a sandboxed frame of its own (see Preview.tsx) that runs no script, loads
// nothing from anywhere, and whose styles stay inside it.

/**
 * The policy every preview starts with, before the clip's HTML: nothing loads (no
 * scripts, frames, fonts or remote images), inline styles and data: images only. A
 * policy the HTML adds can only narrow this one.
 */
export const PREVIEW_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

const PREVIEW_HEAD = `<!doctype html><meta http-equiv="Content-Security-Policy" content="${PREVIEW_POLICY}"><meta charset="utf-8">`;

/** The whole document of a preview frame: the policy first, then the clip's HTML as it is. */
export function previewDocument(html: string): string {
  return PREVIEW_HEAD + html;
}

/** Whether a text is a preview document made by previewDocument, policy first. */
export function isPreviewDocument(doc: string): boolean {
  return doc.startsWith(PREVIEW_HEAD);
}

const BLOCKS = new Set(
  'address article aside blockquote dd div dl dt figcaption figure footer form h1 h2 h3 h4 h5 h6 header hr li main nav ol p pre section table tr ul caption tbody thead tfoot'.split(
    ' ',
  ),
);
const HIDDEN = new Set(['head', 'script', 'style', 'template', 'title', 'noscript']);
const NAMED: Record<string, string> = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ', copy: '\u00A9', reg: '\u00AE', ndash: '\u2013',
  mdash: '\u2014', hellip: '\u2026', laquo: '\u00AB', raquo: '\u00BB', lsquo: '\u2018', rsquo: '\u2019',
  ldquo: '\u201C', rdquo: '\u201D', euro: '\u20AC', shy: '',
};

function reference(body: string): string | null {
  if (body.startsWith('#')) {
    const hex = body[1] === 'x' || body[1] === 'X';
    const digits = body.slice(hex ? 2 : 1);
    if (!(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) return null;
    const code = parseInt(digits, hex ? 16 : 10);
    // Surrogates, NUL and numbers past Unicode read as the replacement character, as a browser reads them.
    return String.fromCodePoint(code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? 0xfffd : code);
  }
  return Object.hasOwn(NAMED, body) ? NAMED[body]! : null;
}

/**
 * The plain text HTML reads as, for a copy that offers HTML and no plain text: tags
 * dropped, a line for each block, a tab between table cells, head, script and style left
 * out, references decoded, white space outside `pre` read as one space. The desktop makes
 * the same text (src/core/models/html_text.h).
 */
export function plainTextOfHtml(html: string): string {
  let out = '';
  let space = false;
  let pre = 0;
  let hiddenUntil = '';
  const flush = () => {
    if (space) out += ' ';
    space = false;
  };
  const edge = (mark: string) => {
    space = false;
    if (out !== '' && !out.endsWith('\n')) out += mark;
  };
  let at = 0;
  while (at < html.length) {
    const c = html[at]!;
    if (c === '<') {
      if (html.startsWith('<!--', at)) {
        const end = html.indexOf('-->', at + 4);
        at = end < 0 ? html.length : end + 3;
        continue;
      }
      const end = html.indexOf('>', at + 1);
      if (end < 0) break; // a tag cut off: nothing of it is text
      let tag = html.slice(at + 1, end).trim();
      at = end + 1;
      const closing = tag.startsWith('/');
      if (closing) tag = tag.slice(1);
      const name = (/^[\p{L}\p{N}]*/u.exec(tag)?.[0] ?? '').toLowerCase();
      if (hiddenUntil !== '') {
        if (closing && name === hiddenUntil) hiddenUntil = '';
        continue;
      }
      if (!closing && HIDDEN.has(name) && !tag.endsWith('/')) {
        hiddenUntil = name;
        continue;
      }
      if (name === 'br') {
        space = false;
        out += '\n';
      } else if (name === 'td' || name === 'th') {
        if (!closing) edge('\t');
      } else if (BLOCKS.has(name)) {
        edge('\n');
        if (name === 'pre') pre = closing ? Math.max(0, pre - 1) : pre + 1;
      }
      continue;
    }
    if (hiddenUntil !== '') {
      ++at;
      continue;
    }
    if (c === '&') {
      const end = html.indexOf(';', at + 1);
      const decoded = end < 0 || end - at > 12 ? null : reference(html.slice(at + 1, end));
      flush();
      if (decoded === null) {
        out += '&';
        ++at;
      } else {
        out += decoded;
        at = end + 1;
      }
      continue;
    }
    let next = at;
    while (next < html.length && html[next] !== '<' && html[next] !== '&') ++next;
    for (const ch of html.slice(at, next)) {
      if (pre === 0 && /[ \t\n\r\f]/.test(ch)) {
        space = out !== '' && !out.endsWith('\n') && !out.endsWith('\t');
        continue;
      }
      flush();
      out += ch;
    }
    at = next;
  }
  return out.replace(/[\n\t]+$/, '');
}
