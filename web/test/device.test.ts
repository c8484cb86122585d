import { describe, expect, it } from 'vitest';
import { defaultDeviceName, newDeviceId } from '../src/app/device';

describe('device identity', () => {
  it('makes ids of the desktop form', () => {
    const ids = new Set(Array.from({ length: 50 }, newDeviceId));
    for (const id of ids) expect(id).toMatch(/^dev-[0-9a-z]{6}$/);
    expect(ids.size).toBe(50);
  });

  it.each([
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126.0 Mobile Safari/537.36', 'Android phone'],
    ['Mozilla/5.0 (Linux; Android 13; SM-X200) AppleWebKit/537.36 Chrome/126.0 Safari/537.36', 'Android tablet'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148', 'iPhone'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36', 'Browser on Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36', 'Browser on Linux'],
    ['curl/8.0', 'Browser'],
  ])('names %s "%s" by default', (agent, name) => {
    expect(defaultDeviceName(agent)).toBe(name);
  });
});
