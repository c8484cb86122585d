// Clips that reach the page through its own controller are listed and judged (offered,
// applied) at the same moment; a large one takes seconds to decrypt and parse, so each
// is opened once for both.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipController } from '../src/app/controller';
import { formatIsoMicros } from '../src/core/clip';
import { PairingKey } from '../src/core/crypto';
import { packFiles } from '../src/core/files';
import { FakeRelay, stored } from './pageHarness';

vi.mock('../src/app/db', async (original) => (await import('./pageHarness')).memoryDb(await original<typeof import('../src/app/db')>()));

const key = PairingKey.generate();
const box = await key.cryptoBox();
const mainRoom = await key.roomToken();

let relay: FakeRelay;
let controller: ClipController;

beforeEach(() => {
  stored.settings.clear();
  stored.queue = [];
});
afterEach(() => {
  controller?.dispose();
  vi.restoreAllMocks();
});

const files = () => packFiles([{ name: 'big.bin', folder: false, bytes: new Uint8Array(200_000).fill(7) }]);
const details = { source: 'dev-desk01', device: 'Desk', mime: '' };
const timestamp = () => formatIsoMicros(Date.now() * 1000);

describe('a clip from another device', () => {
  it.each([
    ['files', () => box.sealFiles(files(), { ...details, kind: 'file' })],
    ['text', () => box.sealClip('from the desk', { ...details, kind: 'text' })],
  ])('of %s, arriving while the page is open, is decrypted once for the list and the offer', async (_, seal) => {
    relay = new FakeRelay(mainRoom, box);
    controller = await ClipController.start(key, 'dev-phone1', () => 'Phone', relay.factory);
    relay.frame({ type: 'history', clips: [] });
    await vi.waitFor(() => expect(controller.state.connected).toBe(true));
    const sealed = await seal();
    const decrypt = vi.spyOn(crypto.subtle, 'decrypt');
    relay.frame({ type: 'clip', clip: { ...sealed, timestamp: timestamp() } });
    await vi.waitFor(() => expect(controller.state.arrived?.hash).toBe(sealed.hash));
    expect(controller.state.items.map((i) => i.hash)).toEqual([sealed.hash]);
    expect(decrypt).toHaveBeenCalledTimes(1);
  });

  it('newest in the room the page joins is decrypted once, as every other clip there', async () => {
    const older = await box.sealClip('older', { ...details, kind: 'text' });
    const newest = await box.sealFiles(files(), { ...details, kind: 'file' });
    relay = new FakeRelay(mainRoom, box);
    controller = await ClipController.start(key, 'dev-phone1', () => 'Phone', relay.factory);
    const decrypt = vi.spyOn(crypto.subtle, 'decrypt');
    relay.frame({
      type: 'history',
      clips: [
        { ...older, timestamp: formatIsoMicros((Date.now() - 1000) * 1000) },
        { ...newest, timestamp: timestamp() },
      ],
    });
    await vi.waitFor(() => expect(controller.state.arrived?.hash).toBe(newest.hash));
    expect(controller.state.items.map((i) => i.hash)).toEqual([newest.hash, older.hash]);
    expect(decrypt).toHaveBeenCalledTimes(2);
  });
});
