// The page's storage in IndexedDB: the group key, device id and name, the sync state,
// and the queue of clips waiting to go out. Shared with the service worker, which
// queues what other apps share while no page is open.

const DB_NAME = 'dovrel';
const DB_VERSION = 1;
const SETTINGS = 'settings';
const QUEUE = 'queue';

export type QueuedClip =
  | { id?: number; kind: 'text'; text: string; at: number }
  | { id?: number; kind: 'image'; blob: Blob; mime: string; at: number };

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
