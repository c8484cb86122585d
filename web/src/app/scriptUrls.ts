// The page runs under Trusted Types: every script URL it hands to the browser (the service
// worker, the sealing worker) goes through one policy that accepts these and nothing else.
import sealWorkerUrl from './sealWorker.ts?worker&url';

interface TrustedTypePolicyFactory {
  createPolicy(name: string, rules: { createScriptURL(url: string): string }): { createScriptURL(url: string): unknown };
}

export const serviceWorkerUrl = `${import.meta.env.BASE_URL}sw.js`;
export { sealWorkerUrl };

let policy: { createScriptURL(url: string): unknown } | null | undefined;

/** The URL as the browser takes it under the page's policy; throws for any other URL. */
export function trustedScriptUrl(url: string): string {
  if (policy === undefined) {
    const factory = (globalThis as { trustedTypes?: TrustedTypePolicyFactory }).trustedTypes;
    policy =
      factory?.createPolicy('dovrel-sw', {
        createScriptURL(candidate) {
          if (candidate !== serviceWorkerUrl && candidate !== sealWorkerUrl) throw new TypeError('unexpected script URL');
          return candidate;
        },
      }) ?? null;
  }
  return (policy ? policy.createScriptURL(url) : url) as string;
}
