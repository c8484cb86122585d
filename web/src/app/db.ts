// The page's storage in IndexedDB: the group key, device id and name, the sync state and mode,
// the last history of the room (sealed, as the relay sent it), and the queue of clips
// waiting to go out. Shared with the service worker, which
// queues what other apps share while no page is open.

const DB_NAME = 'dovrel';
const DB_VERSION = 1;
const SETTINGS = 'settings';
const QUEUE = 'queue';

export type QueuedClip =
  | { id?: number; kind: 'text'; text: string; html?: string; at: number }
  | { id?: number; kind: 'image'; blob: Blob; mime: string; at: number }
  /** Several files given at once: they go as one clip. */
  | { id?: number; kind: 'files'; files: QueuedFile[]; at: number };

export interface QueuedFile {
  name: string;
  blob: Blob;
}

let opening: Promise<IDBDatabase> | null = null;

function db(): Promise<IDBDatabase> {
  opening ??= new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, DB_VERSION);
    request.onupgradeneeded = () => {
      const d = request.result;
      if (!d.objectStoreNames.contains(SETTINGS)) d.createObjectStore(SETTINGS);
      if (!d.objectStoreNames.contains(QUEUE)) d.createObjectStore(QUEUE, { keyPath: 'id', autoIncrement: true });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => {
      opening = null;
      reject(request.error);
    };
  });
  return opening;
}

function run<T>(store: string, mode: IDBTransactionMode, act: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  return db().then(
    (d) =>
      new Promise<T>((resolve, reject) => {
        const tx = d.transaction(store, mode);
        const request = act(tx.objectStore(store));
        tx.oncomplete = () => resolve(request.result);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      }),
  );
}

export const settingKeys = {
  masterKey: 'dovrel.masterKey.v1',
  deviceId: 'dovrel.deviceId',
  deviceName: 'dovrel.deviceName',
  lastAppliedHash: 'dovrel.lastAppliedHash',
  themeMode: 'dovrel.themeMode',
  syncMode: 'dovrel.syncMode',
  /** Files of more bytes than this (all together) wait until the person sends them. */
  fileLimit: 'dovrel.sync.fileLimit',
} as const;

export async function getSetting(key: string): Promise<string | null> {
  const value = await run<unknown>(SETTINGS, 'readonly', (s) => s.get(key));
  return typeof value === 'string' ? value : null;
}

export async function setSetting(key: string, value: string): Promise<void> {
  await run(SETTINGS, 'readwrite', (s) => s.put(value, key));
}

export async function deleteSetting(key: string): Promise<void> {
  await run(SETTINGS, 'readwrite', (s) => s.delete(key));
}

const HISTORY_PREFIX = 'dovrel.clips.';

/**
 * Where a room's last history is kept: named by a digest of the room token, so that
 * another key (another room) never shows this one's history.
 */
export async function historyCacheKey(roomToken: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(roomToken)));
  return HISTORY_PREFIX + [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** The kept history as stored; the caller validates it, since an older page may have written it. */
export async function getHistoryCache(key: string): Promise<unknown> {
  return run<unknown>(SETTINGS, 'readonly', (s) => s.get(key));
}

export async function setHistoryCache(key: string, records: readonly object[]): Promise<void> {
  await run(SETTINGS, 'readwrite', (s) => s.put(records, key));
}

/** Every room's kept history: an unpaired device keeps none. */
export async function clearHistoryCaches(): Promise<void> {
  await run(SETTINGS, 'readwrite', (s) => s.delete(IDBKeyRange.bound(HISTORY_PREFIX, `${HISTORY_PREFIX}\uffff`)));
}

export async function enqueue(clip: QueuedClip): Promise<void> {
  await run(QUEUE, 'readwrite', (s) => s.add(clip));
}

/** The oldest waiting clip: shares go out in the order they were made. */
export async function peekQueue(): Promise<QueuedClip | null> {
  const d = await db();
  return new Promise((resolve, reject) => {
    const tx = d.transaction(QUEUE, 'readonly');
    const request = tx.objectStore(QUEUE).openCursor();
    request.onsuccess = () => resolve((request.result?.value as QueuedClip | undefined) ?? null);
    request.onerror = () => reject(request.error);
  });
}

export async function dropFromQueue(id: number): Promise<void> {
  await run(QUEUE, 'readwrite', (s) => s.delete(id));
}

export async function queueLength(): Promise<number> {
  return run(QUEUE, 'readonly', (s) => s.count());
}

export async function clearQueue(): Promise<void> {
  await run(QUEUE, 'readwrite', (s) => s.clear());
}
