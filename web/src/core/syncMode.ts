// What this device takes part in: every device chooses for itself whether what is given
// here goes out and whether what the others send is offered here. Kept per device; the
// same four choices, stored under the same words, as on the desktop and the CLI.

export type SyncMode = 'send-receive' | 'send' | 'receive' | 'paused';

export const SYNC_MODES: readonly SyncMode[] = ['send-receive', 'send', 'receive', 'paused'];

/** A mode as stored; nothing stored, or a word a later version wrote, is the default. */
export function parseSyncMode(stored: string | null): SyncMode {
  return SYNC_MODES.find((m) => m === stored) ?? 'send-receive';
}

export const sendsIn = (mode: SyncMode): boolean => mode === 'send-receive' || mode === 'send';

export const appliesIn = (mode: SyncMode): boolean => mode === 'send-receive' || mode === 'receive';

/** The choice as the settings name it. */
export function modeName(mode: SyncMode): string {
  switch (mode) {
    case 'send-receive':
      return 'Send and receive';
    case 'send':
      return 'Only send';
    case 'receive':
      return 'Only receive';
    case 'paused':
      return 'Paused';
  }
}

/** What the header says while connected: anything but the default is said there. */
export function connectedStatus(mode: SyncMode): string {
  switch (mode) {
    case 'send-receive':
      return 'Synced';
    case 'send':
      return 'Only sending';
    case 'receive':
      return 'Only receiving';
    case 'paused':
      return 'Paused';
  }
}
