// Every clip that reaches the page is met twice at once: the history lists it and the sync
// engine judges it (its sender, whether to offer it). A large one takes seconds to decrypt
// and parse, so both are handed the same opening.
import type { RemoteClip } from './clip';
import type { OpenedClip } from './crypto';

/** What opening clips takes: a CryptoBox, or a ClipOpener in front of one. */
export interface Opener {
  openClip(clip: RemoteClip): Promise<OpenedClip>;
  openAllClips(clips: readonly RemoteClip[]): Promise<OpenedClip[]>;
}

/**
 * Opens through `box`, sharing an opening still under way, and keeping the newest clip
 * opened: the one a history report and the engine both meet. Nothing older is kept, so at
 * most one clip is held here beyond what the history itself keeps.
 */
export class ClipOpener implements Opener {
  private readonly _underWay = new Map<string, Promise<OpenedClip>>();
  private _newest: { key: string; tsMicros: number; opened: OpenedClip } | null = null;

  constructor(private readonly _box: Opener) {}

  async openClip(clip: RemoteClip): Promise<OpenedClip> {
    // The nonce tells apart the same content sealed twice (two senders, two names).
    const key = `${clip.hash} ${clip.iv}`;
    if (this._newest?.key === key) return this._newest.opened;
    const underWay = this._underWay.get(key);
    if (underWay) return underWay;
    const opening = this._box.openClip(clip);
    this._underWay.set(key, opening);
    try {
      const opened = await opening;
      if (this._newest === null || clip.tsMicros >= this._newest.tsMicros) this._newest = { key, tsMicros: clip.tsMicros, opened };
      return opened;
    } finally {
      this._underWay.delete(key);
    }
  }

  /** All or nothing, as the box's own. */
  openAllClips(clips: readonly RemoteClip[]): Promise<OpenedClip[]> {
    return Promise.all(clips.map((clip) => this.openClip(clip)));
  }
}
