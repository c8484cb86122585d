// Files through the page's own controller: a fake relay on one side, the page's storage in
// memory on the other.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipController } from '../src/app/controller';
import { downloadableFiles } from '../src/app/files';
import { formatIsoMicros, type RemoteClip } from '../src/core/clip';
import { PairingKey } from '../src/core/crypto';
import { packFiles } from '../src/core/files';
import { FakeRelay, stored } from './pageHarness';

vi.mock('../src/app/db', async (original) => (await import('./pageHarness')).memoryDb(await original<typeof import('../src/app/db')>()));

const key = PairingKey.generate();
const box = await key.cryptoBox();
const mainRoom = await key.roomToken();
const utf8 = new TextEncoder();

let relay: FakeRelay;
let controller: ClipController;

async function startPage(settings: Record<string, string> = {}): Promise<void> {
  for (const [k, v] of Object.entries(settings)) stored.settings.set(k, v);
  relay = new FakeRelay(mainRoom, box);
  controller = await ClipController.start(key, 'dev-phone1', () => 'Phone', relay.factory);
  relay.frame({ type: 'history', clips: [] });
  await vi.waitFor(() => expect(controller.state.connected).toBe(true));
}

const sentClips = () => relay.frames.filter((f) => f.type === 'clip').map((f) => f.clip as Record<string, string>);
const asReported = (clip: Record<string, string>): RemoteClip => ({ ...(clip as unknown as RemoteClip), ts: '', tsMicros: 0 });

/** What another device opens of the clips this page sent: each clip's files as name and text. */
async function sentFiles(): Promise<[string, string][][]> {
  return Promise.all(
    sentClips().map(async (clip) => {
      const opened = await box.openClip(asReported(clip));
      expect(opened.clip).toMatchObject({ source: 'dev-phone1', device: 'Phone', kind: 'file', mime: '' });
      return opened.files!.map((f) => [f.name, new TextDecoder().decode(f.bytes)] as [string, string]);
    }),
  );
}

const file = (name: string, text: string) => new File([text], name);

beforeEach(() => {
  stored.settings.clear();
  stored.queue = [];
});
afterEach(() => controller?.dispose());

describe('files from the page', () => {
  it('sends several files picked at once as one clip, fingerprinted over its content', async () => {
    await startPage();
    expect(controller.sendFiles([file('a.txt', 'alpha'), file('b.md', '# beta')])).toBe(true);
    await vi.waitFor(() => expect(sentClips().length).toBe(1));
    expect(await sentFiles()).toEqual([[['a.txt', 'alpha'], ['b.md', '# beta']]]);
    const content = packFiles([
      { name: 'a.txt', folder: false, bytes: utf8.encode('alpha') },
      { name: 'b.md', folder: false, bytes: utf8.encode('# beta') },
    ]);
    expect(sentClips()[0]!.hash).toBe(await box.fingerprint(content));
    expect(stored.queue).toEqual([]);
  });

  it('sends files shared from another app (queued by the service worker) once connected', async () => {
    stored.queue.push({ id: 99, kind: 'files', files: [{ name: 'shared.pdf', blob: new Blob(['%PDF']) }], at: 1 });
    await startPage();
    await vi.waitFor(() => expect(sentClips().length).toBe(1));
    expect(await sentFiles()).toEqual([[['shared.pdf', '%PDF']]]);
  });

  it.each([
    ['paused', 'Not sent: syncing is paused on this device.'],
    ['receive', 'Not sent: this device only receives.'],
  ])('refuses files while %s, in the words used for every kind', async (mode, reason) => {
    await startPage({ 'dovrel.syncMode': mode });
    expect(controller.sendFiles([file('a.txt', 'a')])).toBe(false);
    expect(controller.state.refusal).toBe(reason);
    expect(stored.queue).toEqual([]);
  });

  it('refuses more files than one clip holds before reading any', async () => {
    await startPage();
    expect(controller.sendFiles(Array.from({ length: 1001 }, (_, i) => file(`${i}`, '')))).toBe(false);
    expect(controller.state.refusal).toBe('Not sent: 1,001 files, over the limit of 1,000 files in one clip.');
  });

  it('holds files over the chosen limit on a card with Send, and sends them when asked', async () => {
    await startPage({ 'dovrel.sync.fileLimit': '1000000' });
    expect(controller.sendFiles([file('big.bin', 'x'.repeat(1_000_001))])).toBe(true);
    await vi.waitFor(() => expect(controller.state.items[0]?.notSent).toBe('Not sent: larger than 1 MB.'), { timeout: 10_000 });
    const held = controller.state.items[0]!;
    expect(held).toMatchObject({ kind: 'file', files: [{ name: 'big.bin', size: 1_000_001 }] });
    expect(sentClips()).toEqual([]);
    await controller.sendHeld(held.hash);
    expect(sentClips().map((c) => c.hash)).toEqual([held.hash]);
    // Reported in the room, it is the room's card.
    relay.frame({ type: 'clip', clip: { ...sentClips()[0], timestamp: formatIsoMicros(Date.now() * 1000) } });
    await vi.waitFor(() => expect(controller.state.items.map((i) => [i.hash, i.notSent])).toEqual([[held.hash, undefined]]));
  });

  it('keeps "Send files up to" for the next start, bounded by what one clip carries, and holds by it', async () => {
    await startPage();
    expect(controller.state.fileLimit).toBe(47_970_520);
    await controller.setFileLimit(10_000_000);
    controller.dispose();
    await startPage();
    expect(controller.state.fileLimit).toBe(10_000_000);
    expect(controller.sendFiles([file('eleven.bin', 'x'.repeat(10_000_001))])).toBe(true);
    await vi.waitFor(() => expect(controller.state.items[0]?.notSent).toBe('Not sent: larger than 10 MB.'), { timeout: 10_000 });
    await controller.setFileLimit(99_000_000_000);
    expect(controller.state.fileLimit).toBe(47_970_520);
  });

  it('holds files one clip cannot carry with the reason, and never sends them', async () => {
    await startPage();
    // One byte over with its name and lengths, from one megabyte repeated: only the size is looked at.
    const megabyte = new Blob([new Uint8Array(1_000_000)]);
    const big = new File([...Array<Blob>(47).fill(megabyte), new Uint8Array(970_520 - (2 + 2 + 8 + 1 + 8) + 1)], 'huge.iso');
    expect(controller.sendFiles([big])).toBe(true);
    await vi.waitFor(() =>
      expect(controller.state.items[0]?.notSent).toBe('Not sent: the files are 47,970,521 bytes, over the limit of 47,970,520 bytes.'),
      { timeout: 10_000 },
    );
    await controller.sendHeld(controller.state.items[0]!.hash);
    expect(sentClips()).toEqual([]);
    expect(controller.state.items[0]!.notSent).toBeDefined();
  });
});

describe('files from another device', () => {
  it('lists the files of a clip and offers them, names kept as sent until saved', async () => {
    await startPage({ 'dovrel.sync.texts': 'off' });
    const content = packFiles(['../x', 'a/b', '.bashrc', 'line\nbreak'].map((name) => ({ name, folder: false, bytes: utf8.encode(name) })));
    const sealed = await box.sealFiles(content, { source: 'dev-desk01', device: 'Desk', kind: 'file', mime: '' });
    relay.frame({ type: 'clip', clip: { ...sealed, timestamp: formatIsoMicros(Date.now() * 1000) } });
    // Files have no switch here: texts off does not keep them from being offered.
    await vi.waitFor(() => expect(controller.state.arrived?.hash).toBe(sealed.hash));
    const item = controller.state.items[0]!;
    expect(item.files!.map((f) => [f.name, f.size])).toEqual([['../x', 4], ['a/b', 3], ['.bashrc', 7], ['line\nbreak', 10]]);
    const saved = downloadableFiles(item.files!);
    expect(saved.map((f) => f.name)).toEqual(['_x', 'a_b', 'bashrc', 'line_break']);
    expect(saved.map((f) => f.type)).toEqual(Array(4).fill('application/octet-stream'));
    expect(await saved[1]!.text()).toBe('a/b');
  });
});
