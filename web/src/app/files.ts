// Files between the page, the person and the wire: reading picked files into one clip's
// content, and handing received ones over as downloads or to the system's share sheet.
import type { HistoryFile } from '../core/clip';
import { packFiles, safeFileNames } from '../core/files';
import type { QueuedFile } from './db';

/** The content of one clip for these files, in their order. */
export async function filesContent(files: readonly QueuedFile[]): Promise<Uint8Array<ArrayBuffer>> {
  const entries = [];
  for (const file of files) entries.push({ name: file.name, folder: false, bytes: new Uint8Array(await file.blob.arrayBuffer()) });
  return packFiles(entries);
}

/**
 * Files as the browser hands them out: under safe names, never as the sender named them,
 * and typed as bytes, so that no browser opens or renders one instead of saving it.
 */
export function downloadableFiles(files: readonly HistoryFile[]): File[] {
  const names = safeFileNames(files.map((f) => f.name));
  return files.map((f, i) => new File([f.data as BlobPart], names[i]!, { type: 'application/octet-stream' }));
}

/** Saves each file through a link the person's click started. */
export function download(files: readonly File[]): void {
  for (const file of files) {
    const url = URL.createObjectURL(file);
    const link = document.createElement('a');
    link.href = url;
    link.download = file.name;
    link.rel = 'noopener';
    document.body.append(link);
    link.click();
    link.remove();
    // Revoked once the browser has surely started reading it.
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
}

/** Whether this browser's share sheet takes these files. */
export function canShareFiles(files: readonly File[]): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.canShare === 'function' && navigator.canShare({ files: [...files] });
}
