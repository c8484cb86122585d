// The room's sealed history as the page shows it: at most 25 items, newest first, no
// repeat of one content in a row, grouped by device, with only new clips decrypted.
import { deviceLabel, historyItem, isFiles, type HistoryItem, type RemoteClip } from './clip';
import type { Opener } from './clipOpener';
import type { OpenedClip } from './crypto';
import { formatSize } from './files';

export const HISTORY_LIMIT = 25;

/**
 * Where a clip's plaintext is kept: by fingerprint, or, for a clip that seals its details,
 * by fingerprint and nonce, since the same content sent from two devices carries two names
 * that only opening each tells.
 */
const cacheKey = (clip: RemoteClip): string => (clip.source === '' ? `${clip.hash} ${clip.iv}` : clip.hash);

export class HistoryStore {
  private _cache = new Map<string, OpenedClip>();
  private _latest = 0;

  constructor(private readonly _box: Opener) {}

  /**
   * Items for a history report. Reports can overlap while a batch decrypts; only the
   * newest report's result is returned, earlier ones resolve to null.
   */
  async project(clips: readonly RemoteClip[]): Promise<HistoryItem[] | null> {
    const ticket = ++this._latest;
    const sorted = [...clips].sort((a, b) => b.tsMicros - a.tsMicros);
    // Clips that cannot be opened (damaged, or sealed under another key) are left out and
    // the pick is made again without them, as on the desktop: one bad clip must not keep
    // the page from showing every other.
    const excluded = new Set<RemoteClip>();
    let picked: RemoteClip[];
    for (;;) {
      picked = pick(sorted, excluded);
      const missing = picked.filter((c) => !this._cache.has(cacheKey(c)));
      if (missing.length === 0) break;
      let opened: (OpenedClip | null)[];
      try {
        opened = await this._box.openAllClips(missing);
      } catch {
        // Some clip of the batch does not open; find out which.
        opened = await Promise.all(missing.map((clip) => this._box.openAllClips([clip]).then((one) => one[0] ?? null, () => null)));
      }
      if (ticket !== this._latest) return null;
      missing.forEach((clip, i) => {
        const one = opened[i];
        if (one) this._cache.set(cacheKey(clip), one);
        else excluded.add(clip);
      });
      if (opened.every((one) => one !== null)) break;
    }
    if (excluded.size > 0) console.warn(`History: left out ${excluded.size} clip(s) that cannot be opened`);
    const items = picked.map((clip) => {
      const { clip: details, text, files } = this._cache.get(cacheKey(clip))!;
      // The details from the seal, the time from this report.
      return historyItem({ ...details, ts: clip.ts, tsMicros: clip.tsMicros }, text, files);
    });
    const keep = new Set(picked.map(cacheKey));
    for (const key of [...this._cache.keys()]) if (!keep.has(key)) this._cache.delete(key);
    return items;
  }
}

/** Newest first (`sorted` is), without the excluded clips. */
function pick(sorted: readonly RemoteClip[], excluded: ReadonlySet<RemoteClip>): RemoteClip[] {
  const picked: RemoteClip[] = [];
  for (const clip of sorted) {
    if (picked.length === HISTORY_LIMIT) break;
    if (excluded.has(clip)) continue;
    if (picked.length > 0 && picked[picked.length - 1]!.hash === clip.hash) continue;
    picked.push(clip);
  }
  return picked;
}

export interface DeviceGroup {
  /** The device id the group stands for: stable across renames, so collapsing sticks. */
  key: string;
  /** The heading: the name on that device's newest clip. */
  device: string;
  items: HistoryItem[];
}

/**
 * One group per sending device (its id, so a renamed device keeps one group, and two
 * devices of one name keep two), headed by the name its newest clip carries; the group
 * with the most recent clip first (`items` come newest first, as projected).
 */
export function groupByDevice(items: readonly HistoryItem[]): DeviceGroup[] {
  const groups = new Map<string, DeviceGroup & { newest: number }>();
  for (const item of items) {
    const group = groups.get(item.source);
    if (!group) {
      groups.set(item.source, { key: item.source, device: deviceLabel(item), items: [item], newest: item.tsMicros });
      continue;
    }
    group.items.push(item);
    if (item.tsMicros > group.newest) [group.device, group.newest] = [deviceLabel(item), item.tsMicros];
  }
  return [...groups.values()].map(({ key, device, items: list }) => ({ key, device, items: list }));
}

/** "just now", "5m", "23h", then the clock time alone ("9:05 AM"). */
export function relativeTime(tsMicros: number, nowMs: number): string {
  const d = nowMs * 1000 - tsMicros;
  const minutes = Math.trunc(d / 60_000_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.trunc(d / 3_600_000_000);
  if (hours < 24) return `${hours}h`;
  const date = new Date(tsMicros / 1000);
  const hour = date.getHours();
  return `${hour % 12 === 0 ? 12 : hour % 12}:${String(date.getMinutes()).padStart(2, '0')} ${hour >= 12 ? 'PM' : 'AM'}`;
}

/** Short single-line commands and digit strings read better in the monospace face. */
export function looksLikeCode(text: string): boolean {
  const t = text.trim();
  return t.length <= 60 && !t.includes('\n') && (/^[\d\s]+$/.test(t) || /(sudo |docker |git |npm |cd |\$ |curl )/.test(t));
}

/** "PNG · 2 KB · 5m" for an image, "3 files · 1.2 MB · 5m" for files, "Formatted · 5m" for a text with HTML, the relative time alone for a text. */
export function metaLine(item: HistoryItem, nowMs: number): string {
  const rel = relativeTime(item.tsMicros, nowMs);
  if (isFiles(item) && item.files) {
    const count = item.files.length === 1 ? '1 file' : `${item.files.length} files`;
    return `${count} · ${formatSize(item.files.reduce((sum, f) => sum + f.size, 0))} · ${rel}`;
  }
  if (item.kind !== 'image') return item.html ? `Formatted · ${rel}` : rel;
  const format = item.mime.includes('png') ? 'PNG' : 'JPG';
  const kb = Math.round((item.bytes?.length ?? 0) / 1024);
  return `${format} · ${kb} KB · ${rel}`;
}
