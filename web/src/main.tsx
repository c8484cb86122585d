import { render } from 'preact';
import { App } from './ui/App';
import './styles.css';

render(<App />, document.getElementById('app')!);

interface TrustedTypePolicyFactory {
  createPolicy(name: string, rules: { createScriptURL(url: string): string }): { createScriptURL(url: string): unknown };
}

if ('serviceWorker' in navigator) {
  // The page runs under Trusted Types: the one script URL it ever hands to the browser
  // goes through a policy that accepts nothing else.
  const workerUrl = `${import.meta.env.BASE_URL}sw.js`;
  const factory = (globalThis as { trustedTypes?: TrustedTypePolicyFactory }).trustedTypes;
  const policy = factory?.createPolicy('dovrel-sw', {
    createScriptURL(url) {
      if (url !== workerUrl) throw new TypeError('unexpected script URL');
      return url;
    },
  });
  const url = (policy ? policy.createScriptURL(workerUrl) : workerUrl) as string;
  void navigator.serviceWorker.register(url, { type: 'module', scope: import.meta.env.BASE_URL }).catch(() => {
    // Without a worker the page still works online; only the offline shell and sharing are missing.
  });
}
