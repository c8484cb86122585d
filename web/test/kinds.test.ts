// What syncs (texts, images, the largest image sent unasked) through the page's own
// controller: a fake relay on one side, the page's storage in memory on the other.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipController } from '../src/app/controller';
import { formatIsoMicros } from '../src/core/clip';
import { PairingKey } from '../src/core/crypto';
import { judgeOutgoing, parseSyncKinds, type Outgoing } from '../src/core/syncKinds';
import { FakeRelay, stored } from './pageHarness';

vi.mock('../src/app/db', async (original) => (await import('./pageHarness')).memoryDb(await original<typeof import('../src/app/db')>()));

const key = PairingKey.generate();
const box = await key.cryptoBox();
const mainRoom = await key.roomToken();

/** A clip from the desktop as the relay stamps it, new enough to be offered. */
async function fromDesktop(text: string, kind = 'text') {
  const sealed = await box.sealClip(text, { source: 'dev-desk01', device: 'Desk', kind, mime: kind === 'image' ? 'image/png' : '' });
  return { ...sealed, timestamp: formatIsoMicros(Date.now() * 1000) };
}

let relay: FakeRelay;
let controller: ClipController;

async function startPage(settings: Record<string, string>): Promise<void> {
  for (const [k, v] of Object.entries(settings)) stored.settings.set(k, v);
  relay = new FakeRelay(mainRoom, box);
  controller = await ClipController.start(key, 'dev-phone1', () => 'Phone', relay.factory);
  relay.frame({ type: 'history', clips: [] });
  await vi.waitFor(() => expect(controller.state.connected).toBe(true));
}

const sentClips = () => relay.frames.filter((f) => f.type === 'clip');

beforeEach(() => {
  stored.settings.clear();
  stored.queue = [];
});
afterEach(() => controller?.dispose());

describe('what syncs', () => {
  const MB = 1_000_000;
  // clang-format off
  it.each<[string, boolean, boolean, number, Outgoing]>([
    ['text',  true,  true, 5,          'send'],
    ['text',  false, true, 5,          'skip'],
    ['text',  true,  true, 10 * MB + 1, 'send'],
    ['image', true,  true, 10 * MB - 1, 'send'],
    ['image', true,  true, 10 * MB,     'send'],
    ['image', true,  true, 10 * MB + 1, 'hold'],
    ['image', true,  false, 5,          'skip'],
    ['image', false, true, 5,           'send'],
  ])('a %s (texts %s, images %s) of %d bytes: %s', (kind, texts, images, bytes, outgoing) => {
    expect(judgeOutgoing({ texts, images, imageLimit: 10 * MB }, kind, bytes)).toBe(outgoing);
  });

  it.each<[string | null, string | null, string | null, object]>([
    [null, null, null, { texts: true, images: true, imageLimit: 10 * MB }],
    ['off', 'off', '1000000', { texts: false, images: false, imageLimit: MB }],
    ['maybe', '', '-5', { texts: true, images: true, imageLimit: 10 * MB }],
    ['on', 'on', '99000000000', { texts: true, images: true, imageLimit: 35_999_988 }],
  ])('reads stored %j, %j, %j', (texts, images, limit, kinds) => {
    expect(parseSyncKinds(texts, images, limit)).toEqual(kinds);
  });

  it.each<[string, string, string]>([
    ['texts', 'text', 'Not sent: Sync texts is off on this device.'],
    ['images', 'image', 'Not sent: Sync images is off on this device.'],
  ])('%s off: nothing of that kind sent, and what arrives is listed but not offered', async (setting, kind, reason) => {
    await startPage({ [`dovrel.sync.${setting}`]: 'off' });
    const given = kind === 'text' ? controller.sendText('typed here') : controller.sendImage(new Blob([new Uint8Array(8)], { type: 'image/png' }));
    expect(given).toBe(false);
    expect(controller.state.refusal).toBe(reason);
    const content = kind === 'text' ? 'from the desk' : 'iVBORw0KGgo=';
    const clip = await fromDesktop(content, kind);
    relay.frame({ type: 'clip', clip });
    await vi.waitFor(() => expect(controller.state.items.map((i) => i.hash)).toContain(clip.hash));
    await new Promise((r) => setTimeout(r, 50));
    expect(controller.state.arrived).toBeNull();
    // The other kind still goes both ways.
    const other = await fromDesktop(kind === 'text' ? 'iVBORw0KGgp=' : 'the other kind', kind === 'text' ? 'image' : 'text');
    relay.frame({ type: 'clip', clip: other });
    await vi.waitFor(() => expect(controller.state.arrived?.hash).toBe(other.hash));
    expect(sentClips()).toEqual([]);
  });

  it('holds an image over the limit back with a card, and sends it on request', async () => {
    await startPage({ 'dovrel.sync.imageLimit': String(MB) });
    const big = new Blob([new Uint8Array(MB + 1)], { type: 'image/png' });
    expect(controller.sendImage(big)).toBe(true);
    // Holding encodes a megabyte as base64 in JavaScript: on a busy machine, over a second.
    await vi.waitFor(() => expect(controller.state.items[0]?.notSent).toBe('Not sent: larger than 1 MB.'), { timeout: 10_000 });
    // Given twice, one card; at the limit exactly it goes out at once.
    expect(controller.sendImage(big)).toBe(true);
    await controller.drainQueue();
    expect(controller.state.items.length).toBe(1);
    expect(sentClips()).toEqual([]);

    const held = controller.state.items[0]!;
    await controller.sendHeld(held.hash);
    expect(controller.state.items[0]!.notSent).toBeUndefined();
    expect(sentClips().length).toBe(1);
    const sent = sentClips()[0]!.clip as Record<string, string>;
    expect(sent.hash).toBe(held.hash);
    // Reported in the room, it is the room's card.
    relay.frame({ type: 'clip', clip: { ...sent, timestamp: formatIsoMicros(Date.now() * 1000) } });
    await vi.waitFor(() => expect(controller.state.items.filter((i) => i.hash === held.hash).length).toBe(1));
    expect(controller.state.items[0]!.notSent).toBeUndefined();

    // Deleted before it is sent, a held card is simply gone.
    expect(controller.sendImage(new Blob([new Uint8Array(MB + 2)], { type: 'image/png' }))).toBe(true);
    await vi.waitFor(() => expect(controller.state.items.some((i) => i.notSent !== undefined)).toBe(true), { timeout: 10_000 });
    controller.deleteItems(controller.state.items.filter((i) => i.notSent !== undefined));
    expect(controller.state.items.some((i) => i.notSent !== undefined)).toBe(false);
    expect(sentClips().length).toBe(1);
  });

  it('keeps the chosen kinds for the next start of the page', async () => {
    await startPage({});
    await controller.setKinds({ texts: false, images: true, imageLimit: 25 * MB });
    controller.dispose();
    await startPage({});
    expect(controller.state.kinds).toEqual({ texts: false, images: true, imageLimit: 25 * MB });
  });
});
