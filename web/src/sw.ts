/// <reference lib="webworker" />
// The service worker: keeps the application shell for offline starts, and takes what
// other apps share ("Share → Dovrel": texts, links, images, files) into the queue, so
// that it goes out in order once a page is connected.
import { enqueue } from './app/db';
import { shareText } from './app/share';

declare const self: ServiceWorkerGlobalScope;

const CACHE = 'dovrel-shell-v1';
const SCOPE = new URL('./', self.location.href).pathname; // "/app/"

async function cacheShell(): Promise<void> {
  const cache = await caches.open(CACHE);
  const index = await fetch(SCOPE, { cache: 'no-cache' });
  if (!index.ok) return;
  const html = await index.clone().text();
  const assets = new Set(
    [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]!).filter((url) => url.startsWith(SCOPE)),
  );
  await cache.put(SCOPE, index);
  await cache.addAll([...assets]);
}

self.addEventListener('install', (event) => {
  event.waitUntil(cacheShell().then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
      await self.clients.claim();
    })(),
  );
});

async function takeShare(request: Request): Promise<Response> {
  const form = await request.formData();
  const now = Date.now();
  let queued = 0;
  for (const file of form.getAll('image')) {
    if (file instanceof File && file.type.startsWith('image/')) {
      await enqueue({ kind: 'image', blob: file, mime: file.type, at: now });
      ++queued;
    }
  }
  // Any other files shared together go as one clip; their size is judged when they leave the queue.
  const files = form.getAll('file').filter((file): file is File => file instanceof File);
  if (files.length > 0) {
    await enqueue({ kind: 'files', files: files.map((file) => ({ name: file.name, blob: file })), at: now });
    ++queued;
  }
  const field = (name: string) => {
    const value = form.get(name);
    return typeof value === 'string' ? value : undefined;
  };
  const text = shareText({ title: field('title'), text: field('text'), url: field('url') }, queued > 0);
  if (text !== '') {
    await enqueue({ kind: 'text', text, at: now });
    ++queued;
  }
  return Response.redirect(`${SCOPE}?shared=${queued}`, 303);
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith(SCOPE)) return;
  if (request.method === 'POST' && url.pathname === `${SCOPE}share`) {
    event.respondWith(takeShare(request));
    return;
  }
  if (request.method !== 'GET') return;
  if (request.mode === 'navigate') {
    // The newest page when online, the kept shell when not.
    event.respondWith(
      fetch(request)
        .then(async (response) => {
          if (response.ok) await (await caches.open(CACHE)).put(SCOPE, response.clone());
          return response;
        })
        .catch(async () => (await caches.match(SCOPE)) ?? Response.error()),
    );
    return;
  }
  event.respondWith(
    caches.match(request).then(
      (hit) =>
        hit ??
        fetch(request).then(async (response) => {
          if (response.ok && url.pathname.startsWith(`${SCOPE}assets/`)) {
            await (await caches.open(CACHE)).put(request, response.clone());
          }
          return response;
        }),
    ),
  );
});
