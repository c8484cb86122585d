// End to end: the built web client in Chromium at phone size, a real dovrel-relay
// serving it, and dovrel-cli as the other device. Every step waits for what a user
// would see, bounded; the relay and the browser are ended on every path.
import { execFile, spawn } from 'node:child_process';
import { createCipheriv, createDecipheriv, createHmac, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import jsQR from 'jsqr';
import puppeteer from 'puppeteer-core';

const env = (name, fallback) => {
  const value = process.env[name] ?? fallback;
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const relayBinary = env('DOVREL_RELAY_BINARY');
const cliBinary = env('DOVREL_CLI_BINARY');
const webDir = env('DOVREL_WEB_DIR');
const screensDir = env('DOVREL_SCREENS_DIR');
const fixtures = env('DOVREL_FIXTURES');
const picture = join(fixtures, 'picture_48x32.png'); // sent by the CLI
const photo = join(fixtures, 'picture_48x32.jpg'); // sent by the phone
const chromium = env('CHROMIUM', '/usr/bin/chromium');

const run = promisify(execFile);
const scratch = mkdtempSync(join(tmpdir(), 'dovrel-web-e2e-'));
const cliEnv = { ...process.env, XDG_CONFIG_HOME: join(scratch, 'config'), XDG_DATA_HOME: join(scratch, 'data') };
const keyFile = join(scratch, 'key.txt');
let relay = null;
let browser = null;
let port = 0;

const started = Date.now();
/** Each step with the seconds since the start: where a slow run spent its time. */
function log(step) {
  process.stdout.write(`· ${((Date.now() - started) / 1000).toFixed(1).padStart(5)} s  ${step}\n`);
}

function startRelay(listenPort) {
  return new Promise((resolve, reject) => {
    const child = spawn(relayBinary, ['--listen', `127.0.0.1:${listenPort}`, '--web-dir', webDir], { stdio: ['ignore', 'ignore', 'pipe'] });
    let text = '';
    const timer = setTimeout(() => reject(new Error(`relay did not start: ${text}`)), 10_000);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`relay exited (${code}): ${text}`)));
  });
}

async function stopRelay() {
  if (!relay) return;
  const child = relay;
  relay = null;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
  if (child.exitCode === null) child.kill('SIGKILL');
}

async function cli(...args) {
  const { stdout } = await run(cliBinary, args, { env: cliEnv, timeout: 20_000, maxBuffer: 16 << 20 });
  return stdout;
}

/** HMAC-SHA-256 of a label under the group key: how every key of the group is derived. */
const derive = (key, label) => createHmac('sha256', Buffer.from(key, 'base64')).update(label).digest();
const roomOf = (key) => `${derive(key, 'dovrel-room-token-v1').toString('base64url')}=`;

/** A clip as clients before the sealed form wrote it: its details in clear beside the seal. */
function oldFormClip(key, text, details) {
  const iv = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', derive(key, 'dovrel-enc-v1'), iv);
  const sealed = Buffer.concat([cipher.update(text, 'utf8'), cipher.final(), cipher.getAuthTag()]);
  const hash = createHmac('sha256', derive(key, 'dovrel-mac-v1')).update(text, 'utf8').digest('base64');
  return { ciphertext: sealed.toString('base64'), iv: iv.toString('base64'), hash, ...details };
}

const network = () => ['--relay', `ws://127.0.0.1:${port}/`, '--key-file', keyFile];

/** Files as one clip's content: count, then each name, flags, size and bytes, big-endian. */
function filesContent(files) {
  const parts = [Buffer.from([files.length >> 8, files.length & 255])];
  for (const { name, bytes } of files) {
    const encoded = Buffer.from(name, 'utf8');
    const size = Buffer.alloc(8);
    size.writeBigUInt64BE(BigInt(bytes.length));
    parts.push(Buffer.from([encoded.length >> 8, encoded.length & 255]), encoded, Buffer.from([0]), size, bytes);
  }
  return Buffer.concat(parts);
}

const paddedLength = (n) => (n <= 256 ? 256 : n <= 65536 ? 2 ** Math.ceil(Math.log2(n)) : Math.ceil(n / 65536) * 65536);

/** Files sealed as another device of the group seals them, written here from the layout alone. */
function sealedFilesClip(key, files, device) {
  const content = filesContent(files);
  const fields = ['dev-e2e0001', device, 'file', ''].map((f) => Buffer.from(f, 'utf8'));
  const head = [Buffer.from([1]), ...fields.flatMap((f) => [Buffer.from([f.length >> 8, f.length & 255]), f]), Buffer.from([3])];
  const length = Buffer.alloc(4);
  length.writeUInt32BE(content.length);
  const used = Buffer.concat([...head, length, content]);
  const envelope = Buffer.concat([used, Buffer.alloc(paddedLength(used.length) - used.length)]);
  const iv = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', derive(key, 'dovrel-enc-v2'), iv);
  const sealed = Buffer.concat([cipher.update(envelope), cipher.final(), cipher.getAuthTag()]);
  const hash = createHmac('sha256', derive(key, 'dovrel-mac-v1')).update(content).digest('base64');
  return { ciphertext: sealed.toString('base64'), iv: iv.toString('base64'), hash, source: '', device: '', kind: '', mime: '' };
}

/** The files of a clip the page sealed, opened here from the layout alone: [{ name, bytes }], or null. */
function openFilesClip(key, clip) {
  const sealed = Buffer.from(clip.ciphertext, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', derive(key, 'dovrel-enc-v2'), Buffer.from(clip.iv, 'base64'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  let envelope;
  try {
    envelope = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  } catch {
    return null; // another form of clip
  }
  let at = 1;
  const details = [];
  for (let i = 0; i < 4; ++i) {
    const n = envelope.readUInt16BE(at);
    details.push(envelope.toString('utf8', at + 2, at + 2 + n));
    at += 2 + n;
  }
  if (envelope[at] !== 3) return null;
  const content = envelope.subarray(at + 5, at + 5 + envelope.readUInt32BE(at + 1));
  if (createHmac('sha256', derive(key, 'dovrel-mac-v1')).update(content).digest('base64') !== clip.hash) throw new Error('files clip with another fingerprint');
  const files = [];
  at = 2;
  for (let i = 0; i < content.readUInt16BE(0); ++i) {
    const n = content.readUInt16BE(at);
    const name = content.toString('utf8', at + 2, at + 2 + n);
    at += 2 + n + 1;
    const size = Number(content.readBigUInt64BE(at));
    files.push({ name, bytes: content.subarray(at + 8, at + 8 + size) });
    at += 8 + size;
  }
  return { device: details[1], kind: details[2], files };
}

async function history() {
  const out = await cli('history', '--json', '--with-images', ...network());
  return out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/** One sample of the relay's /metrics, or -1 when it is not there. */
async function relayMetric(name) {
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.slice(name.length + 1)) : -1;
}

async function until(what, test, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function screenshot(page, name, scheme) {
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  await new Promise((r) => setTimeout(r, 150));
  await page.screenshot({ path: join(screensDir, `web-${name}-${scheme}.png`) });
}

/** What pasting does to the send box, without typing 200,000 keys. */
async function fillCompose(page, text) {
  await page.$eval(
    '#compose',
    (box, value) => {
      box.value = value;
      box.dispatchEvent(new Event('input', { bubbles: true }));
    },
    text,
  );
}

/** What the system's share sheet does: a multipart POST navigation to the share target. */
async function share(page, fields) {
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'domcontentloaded' }),
    page.evaluate((entries) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = '/app/share';
      form.enctype = 'multipart/form-data';
      for (const [name, value] of entries) {
        const input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = value;
        form.append(input);
      }
      document.body.append(form);
      form.submit();
    }, fields),
  ]);
}

/** Files shared from another app: the same POST, with the files in the share target's field. */
async function shareFiles(page, files) {
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'domcontentloaded' }),
    page.evaluate((entries) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = '/app/share';
      form.enctype = 'multipart/form-data';
      const input = document.createElement('input');
      input.type = 'file';
      input.name = 'file';
      input.multiple = true;
      const transfer = new DataTransfer();
      for (const [name, text] of entries) transfer.items.add(new File([text], name));
      input.files = transfer.files;
      form.append(input);
      document.body.append(form);
      form.submit();
    }, files),
  ]);
}

/**
 * The room's clips as a join answers them, over a socket of the page's own (as another or
 * an older client would connect); with a clip, that clip is put in the room first and the
 * answer is the relay passing it on.
 */
function viaRoom(page, room, clip = null) {
  return page.evaluate(
    (room, clip) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(`ws://${location.host}/`);
        setTimeout(() => reject(new Error(clip ? 'the relay did not take the clip' : 'the relay did not answer the join')), 10_000);
        socket.onopen = () => socket.send(JSON.stringify({ type: 'join', room }));
        socket.onmessage = (event) => {
          const message = JSON.parse(event.data);
          if (message.type === 'history' && !clip) resolve(message.clips, socket.close());
          if (message.type === 'history' && clip) socket.send(JSON.stringify({ type: 'clip', clip }));
          if (message.type === 'clip' && clip) resolve(socket.close());
        };
      }),
    room,
    clip,
  );
}

/**
 * A web server of the test's own that answers everything and keeps every path asked for,
 * and counts connections (a browser may connect ahead of a request it then never makes).
 */
async function startWatchedServer() {
  const watched = { asked: [], connections: 0 };
  const server = createServer((request, response) => {
    watched.asked.push(request.url);
    response.end();
  });
  server.on('connection', () => ++watched.connections);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  watched.origin = `http://127.0.0.1:${server.address().port}`;
  watched.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return watched;
}

const cardTexts = (page) => page.$$eval('.clip-text', (nodes) => nodes.map((n) => n.textContent));

async function main() {
  mkdirSync(screensDir, { recursive: true });
  ({ child: relay, port } = await startRelay(0));
  const origin = `http://127.0.0.1:${port}`;
  log(`relay on ${origin}`);

  const key = (await cli('keygen')).trim();
  writeFileSync(keyFile, `${key}\n`);

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    dumpio: process.env.DOVREL_E2E_DUMPIO === '1',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions', '--disable-background-networking', '--password-store=basic'],
  });
  const context = browser.defaultBrowserContext();
  await context.overridePermissions(origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write', 'notifications']);
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const problems = [];
  page.on('error', (error) => problems.push(`page crashed: ${error.message}`));
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  // What the browser refuses of another device's HTML is kept apart: in a formatted text's
  // preview frame (about:srcdoc), and in this page while Copy writes that HTML (Chromium
  // parses HTML given to the clipboard in the writing page, under its policy). Refusing it
  // is the point.
  const refusedHtml = [];
  let copyingHtml = false;
  const refusedOfCopy = /^(Applying inline style|Executing inline event handler) violates the following Content Security Policy/;
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() !== 'error' && !/Content Security Policy|Refused to/.test(text)) return;
    const refused = message.location()?.url === 'about:srcdoc' || / from frame with URL 'about:srcdoc'/.test(text) || (copyingHtml && refusedOfCopy.test(text));
    (refused ? refusedHtml : problems).push(`console: ${text}`);
  });
  page.on('requestfailed', (request) => {
    // A download's blob: URL is the page's own; the browser ends its request once the download starts.
    if (request.url().startsWith(origin) || request.url().startsWith(`blob:${origin}/`)) return;
    (request.frame()?.url() === 'about:srcdoc' ? refusedHtml : problems).push(`request to another origin: ${request.url()}`);
  });

  log('pair by pasting the key made by dovrel-cli keygen');
  await page.goto(`${origin}/app/`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#key-input');
  await screenshot(page, 'pairing', 'light');
  await screenshot(page, 'pairing', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.$eval('#device-name', (input) => (input.value = ''));
  await page.type('#device-name', 'Test phone');
  await page.type('#key-input', `  ${key}\n`);
  await page.click('#pair');
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'Synced', { timeout: 15_000 });

  log('a text over the limit, and the group key, stay in the send box with the reason; white space is not sent');
  const refusal = async (text, reason) => {
    await fillCompose(page, text);
    await page.click('#send');
    await page.waitForFunction((want) => document.querySelector('#send-refusal')?.textContent === want, { timeout: 5_000 }, reason);
    const kept = await page.$eval('#compose', (box) => box.value);
    if (kept !== text) throw new Error(`the send box holds ${kept.length} characters, not the refused ${text.length}`);
  };
  await refusal('x'.repeat(200_000), 'Not sent: the text is 200,000 bytes, over the limit of 102,400 bytes.');
  await screenshot(page, 'send-refused', 'light');
  await screenshot(page, 'send-refused', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await refusal(`\n  ${key} \n`, "Not sent: this is your devices' key.");
  await fillCompose(page, ' \n\t ');
  if (await page.$('#send-refusal')) throw new Error('the refusal stayed after the text changed');
  if (!(await page.$eval('#send', (button) => button.disabled))) throw new Error('Send is enabled for white space');
  await page.focus('#compose');
  await page.keyboard.down('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Control');
  if ((await page.$('#send-refusal')) || (await page.$eval('#compose', (box) => box.value)) !== ' \n\t ') throw new Error('white space was acted on');
  await fillCompose(page, '');

  log('receive a text and an image sent by dovrel-cli, under the name sealed in them');
  await cli('name', 'Desk at home');
  await cli('send', ...network(), 'hello from the desktop');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'hello from the desktop'), { timeout: 15_000 });
  await page.waitForFunction(() => [...document.querySelectorAll('.group-head')].some((e) => e.textContent.includes('Desk at home')), { timeout: 15_000 });
  await cli('send', ...network(), '--image', picture);
  await page.waitForFunction(() => {
    const img = document.querySelector('.card[data-kind="image"] img');
    return img instanceof HTMLImageElement && img.complete && img.naturalWidth === 48 && img.naturalHeight === 32;
  }, { timeout: 15_000 });

  log('a clip an older client left in the room, its details in clear, shows under its name');
  const oldClip = oldFormClip(key, 'left by an older phone', { source: 'dev-old001', device: 'Old phone', kind: 'text', mime: '' });
  // Put in the room over a socket of its own, as the older client did.
  await viaRoom(page, roomOf(key), oldClip);
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('.group')].some(
        (g) => g.querySelector('.group-head')?.textContent.includes('Old phone') && g.textContent.includes('left by an older phone'),
      ),
    { timeout: 15_000 },
  );

  log('copy a received text from its card, and an image from its preview');
  const copied = await page.evaluate(async () => {
    const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent === 'hello from the desktop');
    card.querySelector('.copy').click();
    await new Promise((r) => setTimeout(r, 300));
    return navigator.clipboard.readText();
  });
  if (copied !== 'hello from the desktop') throw new Error(`clipboard holds ${JSON.stringify(copied)}`);
  await page.click('.card[data-kind="image"] .card-body');
  await page.waitForFunction(() => document.querySelector('.image-preview img')?.naturalWidth === 48, { timeout: 10_000 });
  await screenshot(page, 'preview-image', 'light');
  await page.click('#preview-copy');
  const copiedImage = await page.evaluate(async () => {
    let item;
    for (let i = 0; i < 20; ++i) {
      await new Promise((r) => setTimeout(r, 150));
      [item] = await navigator.clipboard.read();
      if (item.types.includes('image/png')) break;
    }
    if (!item.types.includes('image/png')) return `${item.types} (${document.querySelector('.toast')?.textContent})`;
    const bitmap = await createImageBitmap(await item.getType('image/png'));
    return `${bitmap.width}x${bitmap.height}`;
  });
  if (copiedImage !== '48x32') throw new Error(`clipboard image is ${copiedImage}`);
  if (await page.$('.image-preview')) throw new Error('the preview stayed open after copying');

  log('send a text and an image that dovrel-cli history opens');
  await page.type('#compose', 'hello from the phone');
  await page.click('#send');
  const input = await page.$('#pick-image');
  await input.uploadFile(photo);
  const photoBase64 = readFileSync(photo).toString('base64');
  const sent = await until('the phone\'s clips in the CLI history', async () => {
    const items = await history();
    const text = items.find((i) => i.text === 'hello from the phone');
    const image = items.find((i) => i.kind === 'image' && i.text === photoBase64 && i.device === 'Test phone');
    return text && image ? { text, image } : null;
  });
  if (sent.text.device !== 'Test phone' || sent.image.mime !== 'image/jpeg') throw new Error(`unexpected fields: ${JSON.stringify(sent)}`);
  if ((await history()).some((i) => i.text.trim() === key || i.text.length === 200_000 || i.text.trim() === '')) throw new Error('a refused text reached the relay');
  await page.evaluate(() => [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent === 'hello from the phone').querySelector('.card-body').click());
  await page.waitForFunction(() => document.querySelector('#preview-text')?.textContent === 'hello from the phone', { timeout: 10_000 });
  await screenshot(page, 'preview-text', 'light');
  await screenshot(page, 'preview-text', 'dark');
  await page.mouse.click(195, 40); // outside the sheet: closes it
  await page.waitForFunction(() => !document.querySelector('#preview-text'), { timeout: 5_000 });
  await screenshot(page, 'home', 'light');
  await screenshot(page, 'home', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  log('formatted text from dovrel-cli: marked on its card, shown in a sandboxed frame that runs and loads nothing, copied as text and HTML');
  const watched = await startWatchedServer();
  const hostileHtml = [
    // Would hide this page's own cards, send box and sheets if it ever reached the page.
    '<style>.card, #compose, .sheet, header { display: none !important } body { background: rgb(255, 0, 0) !important }</style>',
    '<h1>Quarterly <b>numbers</b></h1><p>Sales were <i>up</i>.</p>',
    "<script>document.documentElement.dataset.ran = 'script'; top.dovrelRan = 'script';</script>",
    `<img src="${watched.origin}/pixel.png" onerror="document.documentElement.dataset.ran = 'onerror'; top.dovrelRan = 'onerror';">`,
    `<link rel="stylesheet" href="${watched.origin}/style.css">`,
    `<form action="${watched.origin}/form" target="_top"><button id="hostile-submit">Go</button></form>`,
    `<a id="hostile-link" href="${watched.origin}/link" target="_top">Read more</a>`,
  ].join('\n');
  writeFileSync(join(scratch, 'formatted.html'), hostileHtml);
  const formattedText = 'Quarterly numbers: sales were up.';
  await cli('send', ...network(), '--html', join(scratch, 'formatted.html'), formattedText);
  await page.waitForFunction(
    (text) => [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent === text)?.querySelector('.meta')?.textContent.startsWith('Formatted · '),
    { timeout: 15_000 },
    formattedText,
  );
  const pageLooks = () =>
    page.evaluate(() => ({
      title: document.title,
      background: getComputedStyle(document.body).backgroundColor,
      shown: ['header', '#compose', '.card'].map((selector) => getComputedStyle(document.querySelector(selector)).display),
      ran: window.dovrelRan ?? document.documentElement.dataset.ran ?? null,
    }));
  const looksBefore = await pageLooks();
  await page.evaluate((text) => [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent === text).querySelector('.card-body').click(), formattedText);
  await page.waitForSelector('#preview-html');
  const preview = await until('the preview frame with its document', async () => {
    const frame = page.frames().find((f) => f.url() === 'about:srcdoc');
    return frame && (await frame.$('h1')) ? frame : null;
  });
  const frameShows = await preview.evaluate(() => ({
    heading: document.querySelector('h1')?.textContent,
    drawn: document.querySelector('h1').getBoundingClientRect().height > 0,
    bold: getComputedStyle(document.querySelector('h1 b')).fontWeight,
    ran: document.documentElement.dataset.ran ?? window.dovrelRan ?? null,
  }));
  if (frameShows.heading !== 'Quarterly numbers' || !frameShows.drawn || Number(frameShows.bold) < 600) throw new Error(`the preview shows ${JSON.stringify(frameShows)}`);
  const sandbox = await page.$eval('#preview-html', (frame) => ({ sandbox: frame.getAttribute('sandbox'), reachable: frame.contentDocument !== null }));
  if (sandbox.sandbox !== '' || sandbox.reachable) throw new Error(`the preview frame is ${JSON.stringify(sandbox)}`);
  await screenshot(page, 'preview-formatted', 'light');
  await screenshot(page, 'preview-formatted', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  // Shown, and nothing asked of anyone: not even a connection made ahead.
  if (watched.connections > 0 || watched.asked.length > 0) throw new Error(`the preview reached out: ${watched.connections} connection(s), ${watched.asked.join(', ')}`);
  // A link or a form meant to take this page elsewhere, used as a person would. (Pressing
  // a link lets the browser connect ahead to its server; no request may follow.)
  const stayed = async (what) => {
    await new Promise((r) => setTimeout(r, 300));
    if (page.url() !== `${origin}/app/`) throw new Error(`the preview's ${what} took the page to ${page.url()}`);
  };
  await (await preview.$('#hostile-link')).click();
  await stayed('link');
  await (await preview.$('#hostile-submit')).click();
  await stayed('form');
  const looksWhileOpen = await pageLooks();
  if (JSON.stringify(looksWhileOpen) !== JSON.stringify(looksBefore)) throw new Error(`the page changed under the preview: ${JSON.stringify(looksWhileOpen)}`);
  const ranInFrame = await preview.evaluate(() => document.documentElement.dataset.ran ?? null);
  if (frameShows.ran !== null || ranInFrame !== null || looksWhileOpen.ran !== null) throw new Error(`a script of the clip ran: ${frameShows.ran ?? ranInFrame ?? looksWhileOpen.ran}`);
  if (watched.asked.length > 0) throw new Error(`the preview reached out for ${watched.asked.join(', ')}`);
  copyingHtml = true;
  await page.click('#preview-copy');
  // Read back as written: a sanitised read would have the browser lay the HTML out in this
  // page (under its policy) first. Making it safe to paste is the pasting program's part.
  const copiedFormatted = await until('both formats on the clipboard', () =>
    page.evaluate(async () => {
      const [item] = await navigator.clipboard.read({ unsanitized: ['text/html'] });
      if (!item.types.includes('text/html')) return null;
      return { types: [...item.types].sort(), text: await (await item.getType('text/plain')).text(), html: await (await item.getType('text/html')).text() };
    }),
  );
  const { types, text: copiedPlain, html: copiedHtml } = copiedFormatted;
  if (JSON.stringify(types) !== '["text/html","text/plain"]' || copiedPlain !== formattedText || !copiedHtml.includes('<h1>Quarterly <b>numbers</b></h1><p>Sales were <i>up</i>.</p>')) {
    throw new Error(`the clipboard holds ${JSON.stringify(copiedFormatted)}`);
  }
  // The refusals of the copy's parse come a moment after; none may come once this step ends.
  await until('the copy parsed', async () => refusedHtml.filter((p) => refusedOfCopy.test(p.slice('console: '.length))).length >= 2, 3_000).catch(() => {});
  copyingHtml = false;
  await page.waitForFunction(() => !document.querySelector('#preview-html'), { timeout: 5_000 });
  if (watched.asked.length > 0) throw new Error(`the preview reached out for ${watched.asked.join(', ')}`);
  await watched.close();
  if (!refusedHtml.some((p) => /sandboxed/.test(p))) throw new Error(`the preview frame refused no script: ${refusedHtml.join('\n')}`);

  log('files: two picked on the page go as one clip that another device opens');
  const picked = [
    { name: 'notes.txt', bytes: Buffer.from('notes from the phone\n') },
    { name: 'data.bin', bytes: randomBytes(3 << 20) },
  ];
  for (const file of picked) writeFileSync(join(scratch, file.name), file.bytes);
  await (await page.$('#pick-files')).uploadFile(...picked.map((f) => join(scratch, f.name)));
  const roomClips = () => viaRoom(page, roomOf(key));
  const sentFiles = await until('the picked files in the room', async () =>
    (await roomClips()).map((clip) => openFilesClip(key, clip)).find((opened) => opened !== null),
  );
  if (sentFiles.device !== 'Test phone' || sentFiles.kind !== 'file') throw new Error(`the files clip says ${sentFiles.device}, ${sentFiles.kind}`);
  if (JSON.stringify(sentFiles.files.map((f) => [f.name, f.bytes.toString('base64')])) !== JSON.stringify(picked.map((f) => [f.name, f.bytes.toString('base64')]))) {
    throw new Error(`the other device opens ${sentFiles.files.map((f) => `${f.name} (${f.bytes.length})`)}`);
  }
  await page.waitForFunction(() => document.querySelector('.card[data-kind="file"] .clip-text')?.textContent === 'notes.txt and data.bin', { timeout: 15_000 });

  log('files from another device: the card names them, Download saves each under a safe name');
  const downloads = join(scratch, 'downloads');
  mkdirSync(downloads);
  const browserSession = await browser.target().createCDPSession();
  await browserSession.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const incoming = [
    { name: '../escape.txt', bytes: Buffer.from('not above the folder') },
    { name: '.bashrc', bytes: Buffer.from('echo hidden') },
    { name: 'a/b.txt', bytes: Buffer.from('one component') },
    { name: 'report.pdf', bytes: randomBytes(70_000) },
  ];
  await viaRoom(page, roomOf(key), sealedFilesClip(key, incoming, 'Desk at home'));
  const filesCard = '.card[data-kind="file"]:has(.download)';
  await page.waitForFunction(
    (selector) => [...document.querySelectorAll(selector)].some((c) => c.querySelector('.clip-text')?.textContent === '_escape.txt, bashrc, a_b.txt and 1 more'),
    { timeout: 15_000 },
    filesCard,
  );
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'files', 'light');
  await screenshot(page, 'files', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.evaluate(() =>
    [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent.startsWith('_escape.txt')).querySelector('.download').click(),
  );
  const saved = { '_escape.txt': incoming[0], bashrc: incoming[1], 'a_b.txt': incoming[2], 'report.pdf': incoming[3] };
  await until('every file in the download folder', async () =>
    Object.keys(saved).every((name) => existsSync(join(downloads, name)) && readFileSync(join(downloads, name)).equals(saved[name].bytes)),
  );
  const strays = readdirSync(downloads).filter((name) => !(name in saved));
  if (strays.length > 0 || existsSync(join(scratch, 'escape.txt'))) throw new Error(`downloads left ${strays} beside the saved files`);
  // One file alone from the preview's list.
  rmSync(join(downloads, 'report.pdf'));
  await page.evaluate(() =>
    [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent.startsWith('_escape.txt')).querySelector('.card-body').click(),
  );
  await page.waitForSelector('#preview-files');
  await screenshot(page, 'preview-files', 'light');
  await page.evaluate(() => [...document.querySelectorAll('#preview-files li')].find((li) => li.textContent.startsWith('report.pdf')).querySelector('.download-one').click());
  await until('the one file downloaded from the preview', async () => existsSync(join(downloads, 'report.pdf')) && readFileSync(join(downloads, 'report.pdf')).equals(incoming[3].bytes));
  await page.mouse.click(195, 40);
  await page.waitForFunction(() => !document.querySelector('#preview-files'), { timeout: 5_000 });

  log('files shared from another app go as one clip');
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 10_000 });
  await shareFiles(page, [['shared one.txt', 'first'], ['shared two.csv', 'a,b']]);
  const shared = await until('the shared files in the room', async () =>
    (await roomClips()).map((clip) => openFilesClip(key, clip)).find((opened) => opened?.files[0]?.name === 'shared one.txt'),
  );
  if (JSON.stringify(shared.files.map((f) => [f.name, f.bytes.toString()])) !== JSON.stringify([['shared one.txt', 'first'], ['shared two.csv', 'a,b']])) {
    throw new Error(`the shared files open as ${shared.files.map((f) => f.name)}`);
  }
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'Synced', { timeout: 15_000 });

  log('a file larger than one clip carries is held back on a card that says why, with no Send');
  const huge = join(scratch, 'huge.iso');
  // With its name and lengths, one byte more than one clip carries.
  writeFileSync(huge, Buffer.alloc(47_970_520 - (2 + 2 + 8 + 1 + 8) + 1));
  await (await page.$('#pick-files')).uploadFile(huge);
  const heldNote = 'Not sent: the files are 47,970,521 bytes, over the limit of 47,970,520 bytes.';
  await page.waitForFunction((want) => document.querySelector('.card[data-kind="file"] .not-sent')?.textContent === want, { timeout: 15_000 }, heldNote);
  if (await page.$('.card[data-kind="file"] .send-held')) throw new Error('a file no clip can carry is offered to be sent');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'held-file', 'light');
  await page.evaluate(() => document.querySelector('.card[data-kind="file"] .not-sent').closest('.card').querySelector('.delete').click());
  await page.waitForFunction(() => !document.querySelector('.card .not-sent'), { timeout: 5_000 });
  rmSync(huge);

  log('search: a word in the middle of a text, ignoring case and accents; images by format and device; Escape clears');
  await cli('send', ...network(), "Un café au lait, s'il vous plaît");
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent.startsWith('Un café')), { timeout: 15_000 });
  const allCards = (await page.$$('.card')).length;
  const searchFor = async (text) => {
    await page.click('#search', { clickCount: 3 });
    await page.keyboard.press('Backspace');
    if (text !== '') await page.type('#search', text);
  };
  await searchFor('LAIT cafe');
  await until('only the café card', async () => JSON.stringify(await cardTexts(page)) === JSON.stringify(["Un café au lait, s'il vous plaît"]) && (await page.$$('.card')).length === 1);
  const marks = await page.$$eval('.clip-text mark', (nodes) => nodes.map((n) => n.textContent));
  if (JSON.stringify(marks) !== JSON.stringify(['café', 'lait', 'laît'])) throw new Error(`highlighted ${JSON.stringify(marks)}`);
  await screenshot(page, 'search', 'light');
  await screenshot(page, 'search', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await searchFor('png desk');
  await until('only the PNG from Desk at home', async () => {
    const kinds = await page.$$eval('.card', (nodes) => nodes.map((n) => n.dataset.kind));
    return JSON.stringify(kinds) === '["image"]';
  });
  await searchFor('zebra');
  await page.waitForSelector('#no-matches', { timeout: 5_000 });
  if ((await page.$$('.card')).length !== 0) throw new Error('cards shown for a search that matches none');
  await screenshot(page, 'search-none', 'light');
  await screenshot(page, 'search-none', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.focus('#search');
  await page.keyboard.press('Escape');
  await until('every card back after Escape', async () => (await page.$$('.card')).length === allCards && !(await page.$('#no-matches')));
  if ((await page.$eval('#search', (e) => e.value)) !== '') throw new Error('Escape left the search text');

  log('"Send clipboard" sends what the clipboard holds');
  await page.evaluate(() => navigator.clipboard.writeText('from the phone clipboard'));
  await page.click('#send-clipboard');
  await until('the clipboard text in the CLI history', async () => (await history()).some((i) => i.text === 'from the phone clipboard'));

  log('paused in the settings: a clip from the CLI is listed but not offered, nothing typed or shared goes out, the mode holds after a reload');
  const chooseMode = async (mode, status) => {
    await page.click('#settings');
    await page.waitForSelector(`#mode-${mode}`);
    await page.click(`#mode-${mode}`);
    await page.click('[aria-label="Close"]');
    await page.waitForFunction((want) => document.querySelector('#status')?.textContent === want, { timeout: 5_000 }, status);
  };
  const arrivedBanner = () => page.evaluate(() => document.querySelector('#copy-arrived')?.textContent ?? null);
  await chooseMode('paused', 'Paused');
  await screenshot(page, 'paused', 'light');
  await screenshot(page, 'paused', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  const bannerBefore = await arrivedBanner();
  await cli('send', ...network(), 'sent to a paused phone');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'sent to a paused phone'), { timeout: 15_000 });
  await new Promise((r) => setTimeout(r, 500));
  if ((await arrivedBanner()) !== bannerBefore) throw new Error(`a paused page offered the clip: ${await arrivedBanner()}`);
  await refusal('typed while paused', 'Not sent: syncing is paused on this device.');
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 10_000 });
  await share(page, [['text', 'shared while paused']]);
  await page.waitForFunction(() => document.querySelector('#send-refusal')?.textContent === 'Not sent: syncing is paused on this device.', { timeout: 15_000 });
  if ((await page.$eval('#compose', (box) => box.value)) !== 'shared while paused') throw new Error('the share refused while paused is not in the send box');
  if (await page.$('#queued')) throw new Error('the share refused while paused still waits in the queue');
  // The share's page refuses before its socket is up, and says "Reconnecting…" until then.
  await page
    .waitForFunction(() => document.querySelector('#status')?.textContent !== 'Reconnecting…', { timeout: 15_000 })
    .catch(() => {});
  const statusAfterShare = await page.$eval('#status', (e) => e.textContent);
  if (statusAfterShare !== 'Paused') throw new Error(`the mode did not hold across the share: the page says ${statusAfterShare}`);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'Paused', { timeout: 15_000 });

  log('a reload joins naming the clips the page keeps, and still lists the whole room');
  const cards = () => page.$$eval('.card', (all) => all.map((card) => `${card.dataset.kind}:${card.querySelector('.clip-text')?.textContent ?? ''}`));
  const listed = await cards();
  const byReference = await relayMetric('dovrel_relay_clips_by_reference_total');
  await page.reload({ waitUntil: 'domcontentloaded' });
  await until('the join after the reload answered by reference', async () => (await relayMetric('dovrel_relay_clips_by_reference_total')) > byReference);
  await until('the whole room listed after the reload', async () => JSON.stringify(await cards()) === JSON.stringify(listed));
  await page.waitForFunction(() => {
    const img = document.querySelector('.card[data-kind="image"] img');
    return img instanceof HTMLImageElement && img.complete && img.naturalWidth === 48;
  }, { timeout: 15_000 });

  log('only receiving: a typed text is refused in its own words');
  await chooseMode('receive', 'Only receiving');
  await refusal('typed while only receiving', 'Not sent: this device only receives.');

  log('resumed: a new text goes out, and none of the texts given while held ever does');
  await chooseMode('send-receive', 'Synced');
  await fillCompose(page, 'sent after resuming');
  await page.click('#send');
  await until('the text sent after resuming in the CLI history', async () => (await history()).some((i) => i.text === 'sent after resuming'));
  const held = ['typed while paused', 'shared while paused', 'typed while only receiving'];
  const leaked = (await history()).filter((i) => held.includes(i.text));
  if (leaked.length > 0) throw new Error(`held texts reached the relay: ${leaked.map((i) => i.text)}`);

  log('what syncs: with texts off a typed text is refused and one that arrives is listed, not offered');
  const inSettings = async (change) => {
    await page.click('#settings');
    await page.waitForSelector('#sync-texts');
    await change();
    await page.click('[aria-label="Close"]');
  };
  await inSettings(() => page.click('#sync-texts'));
  await refusal('typed with texts off', 'Not sent: Sync texts is off on this device.');
  const bannerWithTextsOn = await arrivedBanner();
  await cli('send', ...network(), 'sent while texts are off');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'sent while texts are off'), { timeout: 15_000 });
  await new Promise((r) => setTimeout(r, 500));
  if ((await arrivedBanner()) !== bannerWithTextsOn) throw new Error(`a clip of a kind switched off was offered: ${await arrivedBanner()}`);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'Synced', { timeout: 15_000 });
  await page.click('#settings');
  await page.waitForSelector('#sync-texts');
  if (await page.$eval('#sync-texts', (box) => box.checked)) throw new Error('Sync texts did not stay off after a reload');
  await page.click('#sync-texts');
  await page.select('#image-limit', '1000000');
  const fileLimit = await page.$eval('#file-limit', (list) => list.selectedOptions[0]?.textContent);
  if (fileLimit !== 'Any size') throw new Error(`"Send files up to" shows ${fileLimit}`);
  await screenshot(page, 'settings-what-syncs', 'light');
  await screenshot(page, 'settings-what-syncs', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.click('[aria-label="Close"]');

  log('an image over "Send images up to" waits on a card that says so; its Send button sends it');
  // A detailed picture, so that its PNG is larger than 1 MB; chosen as the file picker would.
  const bigBase64 = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 900;
    canvas.height = 700;
    const context = canvas.getContext('2d');
    const pixels = context.createImageData(canvas.width, canvas.height);
    for (let i = 0; i < pixels.data.length; i += 4) {
      pixels.data[i] = (i / 4) % 251;
      pixels.data[i + 1] = Math.floor(Math.random() * 256);
      pixels.data[i + 2] = ((i / 4) * 7) % 253;
      pixels.data[i + 3] = 255;
    }
    context.putImageData(pixels, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const input = document.querySelector('#pick-image');
    const files = new DataTransfer();
    files.items.add(new File([blob], 'big.png', { type: 'image/png' }));
    input.files = files.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    if (bytes.length <= 1_000_000) return null;
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  });
  if (bigBase64 === null) throw new Error('the picture made for the test is not larger than 1 MB');
  await page.waitForFunction(() => document.querySelector('.card .not-sent')?.textContent === 'Not sent: larger than 1 MB.', { timeout: 15_000 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'held-image', 'light');
  await screenshot(page, 'held-image', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  if ((await history()).some((i) => i.text === bigBase64)) throw new Error('the held image reached the relay before Send');
  await page.click('.card .send-held');
  const bigHash = await until('the held image in the CLI history', async () =>
    (await history()).find((i) => i.kind === 'image' && i.text === bigBase64 && i.device === 'Test phone')?.hash,
  );
  await page.waitForFunction(() => !document.querySelector('.card .not-sent'), { timeout: 15_000 });
  // Out of the room again: every later start of the page would open it.
  await cli('delete', ...network(), bigHash);
  await page.waitForFunction((hash) => !document.querySelector(`.card[data-hash="${hash}"]`), { timeout: 15_000 }, bigHash);
  await inSettings(() => page.select('#image-limit', '10000000'));

  log('About shows the digest of the page as built');
  await page.click('#settings');
  const published = readFileSync(join(webDir, 'build-digest.txt'), 'utf8').split(' ')[0];
  await page.waitForFunction((want) => document.querySelector('#digest')?.textContent === want, { timeout: 10_000 }, published);
  log('About names the command that checks this page');
  const verifyCommand = await page.$eval('#verify-web', (e) => e.textContent);
  if (verifyCommand !== `dovrel-cli verify-web ${origin}/app/`) throw new Error(`About shows "${verifyCommand}"`);
  await screenshot(page, 'settings', 'light');
  await screenshot(page, 'settings', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.click('[aria-label="Close"]');

  log('one clip is deleted at once from its card or as a selection of one; several are asked about first');
  const noDialog = async () => {
    await new Promise((r) => setTimeout(r, 300));
    if (await page.$('.dialog')) throw new Error(`a single delete asked: ${await page.$eval('.dialog', (d) => d.textContent)}`);
  };
  const tapCard = (text) =>
    page.evaluate((want) => [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent === want).querySelector('.card-body').click(), text);
  await page.evaluate(() => {
    const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.clip-text')?.textContent === 'hello from the desktop');
    card.querySelector('.delete').click();
  });
  await noDialog();
  await until('the deletion in the CLI history', async () => !(await history()).some((i) => i.text === 'hello from the desktop'));
  const doomed = ['first to go', 'second to go', 'third to go'];
  for (const text of doomed) await cli('send', ...network(), text);
  await page.waitForFunction((want) => want.every((t) => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === t)), { timeout: 15_000 }, doomed);
  await page.click('#select');
  await tapCard(doomed[0]);
  await page.click('#delete-selected');
  await noDialog();
  await until('the single selected deletion in the CLI history', async () => !(await history()).some((i) => i.text === doomed[0]));
  await page.waitForSelector('#select');
  await page.click('#select');
  await tapCard(doomed[1]);
  await tapCard(doomed[2]);
  await page.click('#delete-selected');
  await page.waitForFunction(() => document.querySelector('#confirm-title')?.textContent === 'Delete 2 clips?', { timeout: 5_000 });
  if ((await history()).filter((i) => doomed.includes(i.text)).length !== 2) throw new Error('several clips went before the answer');
  await page.click('#confirm');
  await until('the confirmed deletion in the CLI history', async () => !(await history()).some((i) => doomed.includes(i.text)));

  log('a share made while the relay is down waits, survives an offline reload, and goes out on reconnect');
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 10_000 });
  await stopRelay();
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'Reconnecting…', { timeout: 10_000 });
  // What the system's share sheet does: a multipart POST navigation to the share target.
  await share(page, [['title', 'A page'], ['text', 'shared while offline']]);
  await page.waitForFunction(() => document.querySelector('#queued')?.textContent === '1 waiting to be sent', { timeout: 10_000 });
  await page.setOfflineMode(true);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#queued', { timeout: 10_000 });
  // The last history the relay sent is kept (sealed) and shown at once, with no relay.
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'hello from the phone'), { timeout: 3_000 });
  const offlineTexts = await cardTexts(page);
  if (offlineTexts.includes('hello from the desktop') || offlineTexts.includes('first to go')) throw new Error(`the kept history is stale: ${offlineTexts}`);
  if ((await page.$eval('#status', (e) => e.textContent)) !== 'Reconnecting…') throw new Error('the page claims to be connected offline');
  await screenshot(page, 'offline-history', 'light');
  await screenshot(page, 'offline-history', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  ({ child: relay } = await startRelay(port));
  await page.setOfflineMode(false);
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'Synced', { timeout: 25_000 });
  await until('the shared text in the CLI history', async () => (await history()).some((i) => i.text === 'shared while offline' && i.device === 'Test phone'));

  log('a shared text over the limit is not lost: the page says why and puts it into the send box');
  // Words, as a long shared text has them: a single 150,000-letter run of 'y' (or 'z', not 'x')
  // kept Chromium laying out the send box for 5 to 12 seconds, past this step's wait under load.
  const longShare = 'a shared page of text '.repeat(7000).slice(0, 150_000);
  await share(page, [['text', longShare]]);
  await page.waitForFunction(
    () => document.querySelector('#send-refusal')?.textContent === 'Not sent: the text is 150,000 bytes, over the limit of 102,400 bytes.',
    { timeout: 15_000 },
  );
  if ((await page.$eval('#compose', (box) => box.value)) !== longShare) throw new Error('the refused share is not in the send box');
  if (await page.$('#queued')) throw new Error('the refused share still waits in the queue');

  log('a renamed phone keeps its clips under one heading, its new name as typed');
  await page.click('#settings');
  await page.waitForSelector('.sheet input');
  await page.$eval('.sheet input', (input) => input.select());
  await page.type('.sheet input', 'Test PHONE 2');
  await page.click('[aria-label="Close"]');
  await fillCompose(page, 'after the rename');
  await page.click('#send');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'after the rename'), { timeout: 15_000 });
  // The relay started afresh while offline: its history holds the share (sent under the old name) and this text.
  const groups = await page.$$eval('.group', (nodes) =>
    nodes.map((g) => [g.querySelector('.group-head .grow').textContent, [...g.querySelectorAll('.clip-text')].map((e) => e.textContent)]),
  );
  const want = [['Test PHONE 2', ['after the rename', 'shared while offline']]];
  if (JSON.stringify(groups) !== JSON.stringify(want)) throw new Error(`the groups read ${JSON.stringify(groups)}`);
  const renamed = await until('the renamed clip in the CLI history', async () => (await history()).find((i) => i.text === 'after the rename'));
  if (renamed.device !== 'Test PHONE 2') throw new Error(`the CLI sees the name ${renamed.device}`);

  log('pins: one pinned on the page and one by the CLI show in both places; clearing the history keeps them; unpinning on the page removes one everywhere');
  const pinnedByCli = async () =>
    (await cli('history', '--pinned', '--json', ...network()))
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line).text);
  const pinnedOnPage = () => page.$$eval('#pinned .clip-text', (nodes) => nodes.map((n) => n.textContent));
  const cardButton = (text, button) =>
    page.evaluate(
      (want, which) => [...document.querySelectorAll('.group .card')].find((c) => c.querySelector('.clip-text')?.textContent === want).querySelector(which).click(),
      text,
      button,
    );
  await cardButton('after the rename', '.pin');
  await until('the page\'s pin in the CLI', async () => (await pinnedByCli()).includes('after the rename'));
  const offlineShare = (await history()).find((i) => i.text === 'shared while offline');
  await cli('pin', offlineShare.hash, ...network());
  await page.waitForFunction(() => document.querySelectorAll('#pinned .clip-text').length === 2, { timeout: 15_000 });
  if (JSON.stringify(await pinnedOnPage()) !== JSON.stringify(['shared while offline', 'after the rename'])) throw new Error(`the pinned group reads ${await pinnedOnPage()}`);
  if ((await page.$eval('.group .card .pin', (b) => b.textContent)) !== 'Unpin') throw new Error('a pinned clip\'s card in the history offers to pin it');
  await screenshot(page, 'pinned', 'light');
  await screenshot(page, 'pinned', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.click('#clear-all');
  await page.waitForFunction(() => document.querySelector('#confirm-alt')?.textContent === 'Clear history and pins', { timeout: 5_000 });
  if ((await page.$eval('#confirm', (b) => b.textContent)) !== 'Clear history') throw new Error('clearing with pins does not offer to keep them');
  await screenshot(page, 'clear-with-pins', 'light');
  await screenshot(page, 'clear-with-pins', 'dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.click('#confirm');
  await until('the cleared history', async () => (await history()).length === 0);
  await page.waitForFunction(() => !document.querySelector('.group .card'), { timeout: 10_000 });
  if ((await pinnedByCli()).length !== 2 || (await pinnedOnPage()).length !== 2) throw new Error('clearing the history took pins with it');
  await page.evaluate(() => [...document.querySelectorAll('#pinned .card')].find((c) => c.querySelector('.clip-text')?.textContent === 'after the rename').querySelector('.pin').click());
  await until('the unpin in the CLI', async () => JSON.stringify(await pinnedByCli()) === JSON.stringify(['shared while offline']));
  await page.waitForFunction(() => document.querySelectorAll('#pinned .clip-text').length === 1, { timeout: 10_000 });
  await cli('unpin', offlineShare.hash, ...network());
  await page.waitForFunction(() => !document.querySelector('#pinned'), { timeout: 10_000 });
  await cli('send', ...network(), 'cleared next');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'cleared next'), { timeout: 15_000 });

  log('clear all on the phone; the CLI sees an empty history, the page says what it offers');
  await page.click('#clear-all');
  await page.click('#confirm');
  await until('the cleared history', async () => (await history()).length === 0);
  await page.waitForFunction(
    () => document.querySelector('#empty')?.textContent === 'Nothing synced yet. Copy something on another device, or send something from the box above.',
    { timeout: 10_000 },
  );
  await screenshot(page, 'empty', 'light');
  await cli('send', ...network(), 'kept until unpaired');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip-text')].some((e) => e.textContent === 'kept until unpaired'), { timeout: 15_000 });

  log('unpair says the key leaves this device, and forgets the key and the kept history, also after a reload');
  const keptHistory = () =>
    page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('dovrel');
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const keys = open.result.transaction('settings').objectStore('settings').getAllKeys();
            keys.onsuccess = () => {
              resolve(keys.result.filter((k) => String(k).startsWith('dovrel.clips.')).length);
              open.result.close();
            };
          };
        }),
    );
  if ((await keptHistory()) !== 1) throw new Error('no history kept while paired');
  await page.click('#settings');
  await page.click('#unpair');
  await page.waitForSelector('.dialog');
  const unpairText = await page.$eval('.dialog', (d) => d.textContent);
  if (!unpairText.includes('The key will be removed from this device')) throw new Error(`the unpair question reads: ${unpairText}`);
  await page.click('#confirm');
  await page.waitForSelector('#key-input', { timeout: 10_000 });
  if ((await keptHistory()) !== 0) throw new Error('the kept history outlived unpairing');
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#key-input', { timeout: 10_000 });

  log('a new key is shown as a QR code that reads back to the same key');
  await page.click('#generate');
  // Drawn once the canvas is square (a fresh canvas is 300 by 150).
  await page.waitForFunction(() => {
    const canvas = document.querySelector('canvas.qr');
    return canvas && canvas.width === canvas.height;
  });
  const drawn = await page.evaluate(() => {
    const canvas = document.querySelector('canvas.qr');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return { key: document.querySelector('#new-key').textContent, width: canvas.width, height: canvas.height, data: [...pixels.data] };
  });
  const decoded = jsQR(Uint8ClampedArray.from(drawn.data), drawn.width, drawn.height);
  if (!/^[A-Za-z0-9+/]{43}=$/.test(drawn.key) || decoded?.data !== drawn.key) throw new Error(`the QR code reads ${decoded?.data}`);

  // Only the offline reload may fail requests (it is meant to); nothing else may.
  const real = problems.filter((p) => !/ERR_INTERNET_DISCONNECTED|ERR_CONNECTION_REFUSED|WebSocket/.test(p));
  if (real.length > 0) throw new Error(`the page reported problems:\n${real.join('\n')}`);
}

let status = 0;
try {
  await main();
  log('all steps passed');
} catch (error) {
  console.error(error instanceof Error ? error.stack : error);
  status = 1;
} finally {
  await browser?.close().catch(() => {});
  await stopRelay();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
