#!/usr/bin/env python3
"""The second `dovrel-cli send` in a room holding many megabytes of images, against the same
command in an empty room: median wall time of several runs each.

    bench/cli/held_join.py --relay build/relay/dovrel-relay --cli build/src/cli/dovrel-cli

Rows:
  empty room               - send into a room with nothing in it
  full room, sealed cache  - send after one `history` has filled the device's sealed cache
  full room, no cache      - the same, with a data directory the CLI cannot write (every
                             join downloads the whole room, as before the cache existed)
"""
import argparse
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def noise_png(path, side, seed):
    """An RGB picture of random pixels: it does not compress, so its size is known."""
    rng = random.Random(seed)
    raw = b"".join(b"\x00" + rng.randbytes(side * 3) for _ in range(side))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


class Relay:
    def __init__(self, binary):
        self.process = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--room-max-clips", "64"],
                                        stderr=subprocess.PIPE, text=True)
        text = ""
        while True:
            line = self.process.stderr.readline()
            if not line:
                raise RuntimeError("relay did not start: " + text)
            text += line
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.url = f"ws://127.0.0.1:{m.group(1)}/"
                return

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--megabytes", type=int, default=40)
    parser.add_argument("--images", type=int, default=20)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="dovrel-held-bench-")
    relay = Relay(args.relay)
    try:
        def env(device, writable_data=True):
            e = dict(os.environ)
            e["XDG_CONFIG_HOME"] = os.path.join(scratch, device, "config")
            e["HOME"] = os.path.join(scratch, device)
            # A file where the data directory should be: nothing can be cached under it.
            e["XDG_DATA_HOME"] = os.path.join(scratch, device, "data" if writable_data else "blocked")
            return e

        blocked = os.path.join(scratch, "nocache", "blocked")
        os.makedirs(os.path.dirname(blocked))
        open(blocked, "w").close()

        def cli(device, *arguments, key, writable_data=True):
            started = time.perf_counter()
            subprocess.run([args.cli, *arguments, "--relay", relay.url, "--key-file", key],
                           env=env(device, writable_data), check=True, capture_output=True, timeout=120)
            return time.perf_counter() - started

        def keygen(name):
            path = os.path.join(scratch, name + ".key")
            out = subprocess.run([args.cli, "keygen"], check=True, capture_output=True, text=True).stdout
            with open(path, "w") as f:
                f.write(out)
            return path

        full_key, empty_key = keygen("full"), keygen("empty")
        side = int((args.megabytes * 1_000_000 / args.images / 3) ** 0.5)
        for i in range(args.images):
            picture = os.path.join(scratch, f"noise{i}.png")
            noise_png(picture, side, i)
            cli("filler", "send", "--image", picture, key=full_key)
        print(f"room: {args.images} images of {os.path.getsize(picture) / 1e6:.1f} MB", file=sys.stderr)

        def row(name, device, key, writable_data=True):
            cli(device, "history", key=key, writable_data=writable_data)
            times = [cli(device, "send", f"x{name[:3]}{i}", key=key, writable_data=writable_data)
                     for i in range(args.runs)]
            print(f"{name:26} median {statistics.median(times) * 1000:7.1f} ms  "
                  f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, {args.runs} runs)")
            return statistics.median(times)

        empty = row("empty room", "bench-empty", empty_key)
        cached = row("full room, sealed cache", "bench-cached", full_key)
        uncached = row("full room, no cache", "nocache", full_key, writable_data=False)
        print(f"full/empty with the cache: {cached / empty:.2f}x; without: {uncached / empty:.2f}x")
    finally:
        relay.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
