import { render } from 'preact';
import { App } from './ui/App';
import './styles.css';
import { serviceWorkerUrl, trustedScriptUrl } from './app/scriptUrls';

render(<App />, document.getElementById('app')!);

if ('serviceWorker' in navigator) {
  void navigator.serviceWorker.register(trustedScriptUrl(serviceWorkerUrl), { type: 'module', scope: import.meta.env.BASE_URL }).catch(() => {
    // Without a worker the page still works online; only the offline shell and sharing are missing.
  });
}
