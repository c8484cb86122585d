// This device's sync mode through the page's own controller: a fake relay on one side, the
// page's storage kept in memory on the other, everything between as the page composes it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipController } from '../src/app/controller';
import { formatIsoMicros } from '../src/core/clip';
import { PairingKey } from '../src/core/crypto';
import { connectedStatus, parseSyncMode, type SyncMode } from '../src/core/syncMode';
import { FakeRelay, stored } from './pageHarness';

vi.mock('../src/app/db', async (original) => (await import('./pageHarness')).memoryDb(await original<typeof import('../src/app/db')>()));

const key = PairingKey.generate();
const box = await key.cryptoBox();
const mainRoom = await key.roomToken();

/** A clip from the desktop as the relay stamps it, new enough to be offered. */
async function fromDesktop(text: string) {
  const sealed = await box.sealClip(text, { source: 'dev-desk01', device: 'Desk', kind: 'text', mime: '' });
  return { ...sealed, timestamp: formatIsoMicros(Date.now() * 1000) };
}

let relay: FakeRelay;
let controller: ClipController;

async function startPage(mode: string | null): Promise<void> {
  if (mode !== null) stored.settings.set('dovrel.syncMode', mode);
  relay = new FakeRelay(mainRoom, box);
  controller = await ClipController.start(key, 'dev-phone1', () => 'Phone', relay.factory);
  relay.frame({ type: 'history', clips: [] });
  await vi.waitFor(() => expect(controller.state.connected).toBe(true));
}

beforeEach(() => {
  stored.settings.clear();
  stored.queue = [];
});
afterEach(() => controller.dispose());

describe('sync modes', () => {
  // clang-format off
  it.each<[SyncMode, boolean, string | null, boolean]>([
    // mode,          sends, refusal,                                        offers what arrives
    ['send-receive', true,  null,                                           true],
    ['send',         true,  null,                                           false],
    ['receive',      false, 'Not sent: this device only receives.',        true],
    ['paused',       false, 'Not sent: syncing is paused on this device.', false],
  ])('%s: a typed text sent %s (refused with %j), a clip from another device offered %s', async (mode, sends, refusal, offers) => {
    await startPage(mode);
    expect(controller.state.mode).toBe(mode);

    expect(controller.sendText('typed here')).toBe(sends);
    expect(controller.state.refusal).toBe(refusal);
    await vi.waitFor(async () => expect(await relay.sentTexts()).toEqual(sends ? ['typed here'] : []));

    const clip = await fromDesktop('from the desk');
    relay.frame({ type: 'clip', clip });
    // Listed whatever the mode; offered ("new from", a notification) only where it applies.
    await vi.waitFor(() => expect(controller.state.items.map((i) => i.text)).toContain('from the desk'));
    await new Promise((r) => setTimeout(r, 50));
    expect(controller.state.arrived?.hash ?? null).toBe(offers ? clip.hash : null);

    // Copying from the history is a deliberate act and works in every mode.
    await controller.noteCopied(controller.state.items.find((i) => i.text === 'from the desk')!);
    expect(controller.state.arrived).toBeNull();
  });
  // clang-format on

  it.each<[SyncMode, string]>([
    ['paused', 'Not sent: syncing is paused on this device.'],
    ['receive', 'Not sent: this device only receives.'],
  ])('%s: a shared text comes back into the box with the reason, and nothing given then is sent after resuming', async (mode, reason) => {
    await startPage(mode);
    expect(controller.sendText('private')).toBe(false);
    const image = new Blob([new Uint8Array(8)], { type: 'image/png' });
    expect(controller.sendImage(image)).toBe(false);
    expect(controller.state.refusal).toBe(reason);

    // What the share target queued while the page was away.
    stored.queue.push({ id: stored.nextId++, kind: 'text', text: 'shared while held', at: Date.now() });
    stored.queue.push({ id: stored.nextId++, kind: 'text', text: 'and another', at: Date.now() });
    await controller.drainQueue();
    // Every refused share comes back, none lost to the next.
    expect(controller.state).toMatchObject({ refusal: reason, returnedText: 'shared while held\nand another', queued: 0 });

    await controller.setMode('send-receive');
    expect(stored.settings.get('dovrel.syncMode')).toBe('send-receive');
    expect(controller.sendText('after resuming')).toBe(true);
    await vi.waitFor(async () => expect(await relay.sentTexts()).toEqual(['after resuming']));
  });

  it('refuses shares queued while held even before the relay answers', async () => {
    stored.settings.set('dovrel.syncMode', 'paused');
    stored.queue.push({ id: stored.nextId++, kind: 'text', text: 'shared offline', at: Date.now() });
    relay = new FakeRelay(mainRoom, box);
    controller = await ClipController.start(key, 'dev-phone1', () => 'Phone', relay.factory);
    await vi.waitFor(() => expect(controller.state.returnedText).toBe('shared offline'));
    expect(controller.state.refusal).toBe('Not sent: syncing is paused on this device.');
  });

  it('keeps a clip seen while paused from coming forward after resuming', async () => {
    await startPage('paused');
    const clip = await fromDesktop('while paused');
    relay.frame({ type: 'clip', clip });
    await vi.waitFor(() => expect(controller.state.items.map((i) => i.text)).toContain('while paused'));
    await controller.setMode('send-receive');
    // A reconnect reports the room again, this clip newest.
    relay.events!.onDrop();
    controller.wake();
    relay.frame({ type: 'history', clips: [clip] });
    await new Promise((r) => setTimeout(r, 50));
    expect(controller.state.arrived).toBeNull();
    const next = await fromDesktop('after resuming');
    relay.frame({ type: 'clip', clip: next });
    await vi.waitFor(() => expect(controller.state.arrived?.hash).toBe(next.hash));
  });

  it.each([
    [null, 'send-receive', 'Synced'],
    ['send-receive', 'send-receive', 'Synced'],
    ['send', 'send', 'Only sending'],
    ['receive', 'receive', 'Only receiving'],
    ['paused', 'paused', 'Paused'],
    ['Paused', 'send-receive', 'Synced'],
    ['sleeping', 'send-receive', 'Synced'],
  ])('reads the stored mode %j as %s, shown as %s', (value, mode, status) => {
    expect(parseSyncMode(value)).toBe(mode);
    expect(connectedStatus(parseSyncMode(value))).toBe(status);
  });

  it('keeps the chosen mode for the next start of the page', async () => {
    await startPage(null);
    await controller.setMode('receive');
    controller.dispose();
    await startPage(null);
    expect(controller.state.mode).toBe('receive');
  });
});
