// Sealing files on a worker of their own, so that the page keeps answering while tens of
// megabytes are sealed; on this thread where no worker can be started.
import { sealInPlace, type Sealer, type SealRequest } from '../core/crypto';
import { sealWorkerUrl, trustedScriptUrl } from './scriptUrls';

/** One worker per request: a large clip is rare, and a finished worker gives its memory back. */
export const workerSealer: Sealer = (request: SealRequest) => {
  let worker: Worker;
  try {
    worker = new Worker(trustedScriptUrl(sealWorkerUrl), { type: 'module' });
  } catch {
    return sealInPlace(request);
  }
  return new Promise<string>((resolve, reject) => {
    worker.onmessage = (event: MessageEvent<{ ciphertext?: string; error?: string }>) => {
      worker.terminate();
      if (event.data.ciphertext !== undefined) resolve(event.data.ciphertext);
      else reject(new Error(event.data.error ?? 'sealing failed'));
    };
    worker.onerror = (event) => {
      worker.terminate();
      // Not loaded (offline before it was ever fetched): seal here rather than not at all.
      event.preventDefault();
      resolve(sealInPlace(request));
    };
    // Copied, not handed over: should the worker fail to load, the content is sealed here.
    worker.postMessage(request);
  });
};
