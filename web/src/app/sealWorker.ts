/// <reference lib="webworker" />
// Seals files away from the page: laying out tens of megabytes, and above all writing their
// ciphertext as base64, would otherwise hold the page still for seconds.
import { sealInPlace, type SealRequest } from '../core/crypto';

declare const self: DedicatedWorkerGlobalScope;

self.onmessage = async (event: MessageEvent<SealRequest>) => {
  try {
    self.postMessage({ ciphertext: await sealInPlace(event.data) });
  } catch (error) {
    self.postMessage({ error: error instanceof Error ? error.message : String(error) });
  }
};
