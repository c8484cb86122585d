import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { defineConfig, type Plugin } from 'vite';

// Every script and style the page loads carries its SHA-384, so a changed file on the
// way is refused; the page's own digest goes beside it for users to compare.
function subresourceIntegrity(): Plugin {
  return {
    name: 'dovrel-sri',
    apply: 'build',
    enforce: 'post',
    // On the written files, so that the hashes are of the very bytes that are served.
    writeBundle(options) {
      const dir = options.dir!;
      const pagePath = join(dir, 'index.html');
      let html = readFileSync(pagePath, 'utf8');
      let pinned = 0;
      html = html.replace(/<(script|link)\b([^>]*?)\s(src|href)="\/app\/(assets\/[^"]+\.(?:js|css))"([^>]*)>/g, (_all, tag, before, attr, file, after) => {
        ++pinned;
        const digest = createHash('sha384').update(readFileSync(join(dir, file))).digest('base64');
        return `<${tag}${before} ${attr}="/app/${file}" integrity="sha384-${digest}"${after}>`;
      });
      if (pinned === 0) throw new Error('no script or style found to pin in index.html');
      writeFileSync(pagePath, html);
      writeFileSync(join(dir, 'build-digest.txt'), `${createHash('sha256').update(html).digest('hex')}  index.html\n`);
    },
  };
}

export default defineConfig({
  base: '/app/',
  plugins: [subresourceIntegrity()],
  build: {
    outDir: process.env.DOVREL_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0, // no data: URLs in the styles
    modulePreload: { polyfill: false }, // the polyfill is an inline-style script helper we do not need
    rollupOptions: {
      input: { index: 'index.html', sw: 'src/sw.ts' },
      output: {
        entryFileNames: (chunk) => (chunk.name === 'sw' ? 'sw.js' : 'assets/[name]-[hash].js'),
      },
    },
  },
  server: { fs: { allow: ['..'] } },
});
