import { describe, expect, it } from 'vitest';
import { isPreviewDocument, plainTextOfHtml, PREVIEW_POLICY, previewDocument } from '../src/core/formatted';

describe('formatted text', () => {
  // The same rows as the desktop's: both make the same plain text of one copy.
  it.each([
    ['inline markup', '<p>Hello, <b>bold</b> <i>world</i></p>', 'Hello, bold world'],
    ['white space of the source', '<div>\n  one\n  two  </div>', 'one two'],
    ['blocks on lines of their own', '<h1>Title</h1><p>first</p><p>second</p>', 'Title\nfirst\nsecond'],
    ['line breaks', 'a<br>b<br/>c', 'a\nb\nc'],
    ['list items', '<ul><li>one</li><li>two</li></ul>', 'one\ntwo'],
    ['table cells and rows', '<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>', 'a\tb\nc\td'],
    ['preformatted keeps its spaces', '<pre>x  =  1\n  y</pre>', 'x  =  1\n  y'],
    ['references', '&lt;tag&gt; &amp; &quot;q&quot; &#233;&#x1F44B;&nbsp;!', '<tag> & "q" é👋 !'],
    ['not a reference', 'fish & chips &bogus; &#xZZ;', 'fish & chips &bogus; &#xZZ;'],
    ['reference past Unicode', '&#x110000;', '\uFFFD'],
    ['what a page does not show', '<html><head><title>t</title><style>p{}</style></head><body><script>alert(1)</script><!-- note -->shown</body></html>', 'shown'],
    ['upper-case tags', '<P>one</P><SCRIPT>x</SCRIPT>two', 'one\ntwo'],
    ['a tag cut off', 'text<b', 'text'],
    ['nothing but markup', '<img src=x alt="">', ''],
  ])('reads %s as a page shows it', (_name, html, text) => {
    expect(plainTextOfHtml(html)).toBe(text);
  });

  it.each([
    ['a script', '<script>parent.postMessage(1, "*")</script>'],
    ['an event handler', '<img src=x onerror="alert(1)">'],
    ['a remote image', '<img src="https://tracker.example/p.gif">'],
    ['a style sheet', '<link rel="stylesheet" href="https://evil.example/x.css">'],
    ['its own policy first', '<meta http-equiv="Content-Security-Policy" content="default-src *">'],
    ['an overlay', '<div style="position:fixed;inset:0;z-index:99999">covered</div>'],
  ])('previews HTML with %s under the policy that loads nothing', (_name, html) => {
    const doc = previewDocument(html);
    // The policy comes before anything of the clip's: a policy of its own only narrows it.
    expect(doc.indexOf(PREVIEW_POLICY)).toBeLessThan(doc.indexOf(html));
    expect(doc.endsWith(html)).toBe(true);
    expect(isPreviewDocument(doc)).toBe(true);
    expect(isPreviewDocument(html)).toBe(false);
    expect(PREVIEW_POLICY).toBe("default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  });
});
