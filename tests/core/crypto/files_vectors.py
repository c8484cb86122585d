#!/usr/bin/env python3
"""Writes the known answers of clips that hold files ("sealedFiles", "sealedFilesRefused"
in vectors.json) from the layout alone, with Python's `cryptography`, as
sealed_vectors.py does for texts and images. Run it from this folder after that one; it
keeps the rest of vectors.json as it is."""
import base64
import hashlib
import hmac
import json
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM



def padded_length(n):
    if n <= 256:
        return 256
    if n <= 65536:
        size = 256
        while size < n:
            size *= 2
        return size
    return -(-n // 65536) * 65536


with open("vectors.json") as f:
    vectors = json.load(f)
master = base64.b64decode(vectors["masterKey"])
derive = lambda label: hmac.new(master, label.encode(), hashlib.sha256).digest()
sealed_key, mac_key = derive("dovrel-enc-v2"), derive("dovrel-mac-v1")
nonce = bytes(range(0x64, 0x70))
b64 = lambda b: base64.b64encode(b).decode()


def files_content(files, *, count=None):
    out = struct.pack(">H", len(files) if count is None else count)
    for name, flags, data in files:
        encoded = name.encode() if isinstance(name, str) else name
        out += struct.pack(">H", len(encoded)) + encoded + bytes([flags]) + struct.pack(">Q", len(data)) + data
    return out


def envelope(details, content):
    out = bytes([1])
    for field in details:
        out += struct.pack(">H", len(field.encode())) + field.encode()
    out += bytes([3]) + struct.pack(">I", len(content)) + content
    return out + bytes(padded_length(len(out)) - len(out))


def clip(name, details, content, *, fingerprint_of=None):
    env = envelope(details, content)
    return {
        "name": name,
        "ciphertext": b64(AESGCM(sealed_key).encrypt(nonce, env, None)),
        "iv": b64(nonce),
        "hash": b64(hmac.new(mac_key, fingerprint_of or content, hashlib.sha256).digest()),
    }, env


desk = ("dev-abc123", "Desk", "file", "")
rows = []
for name, files in [
    ("one file", [("notes.txt", 0, b"hello, files")]),
    ("a folder and hostile names", [("Photos.zip", 1, bytes(range(30))), ("../x", 0, b""), ("a/b", 0, b"b"),
                                    ("line\nbreak", 0, b"n"), (".bashrc", 0, b"rc"), ("Grüße 👋.txt", 0, b"\xff\x00")]),
]:
    content = files_content(files)
    entry, env = clip(name, desk, content)
    entry.update(dict(zip(("source", "device", "kind", "mime"), desk)))
    entry["files"] = [{"name": n, "folder": bool(flags & 1), "bytes": b64(data)} for n, flags, data in files]
    entry["content"] = b64(content)
    entry["envelope"] = b64(env)
    rows.append(entry)

refused = [
    clip("no files", desk, files_content([]))[0],
    clip("a size past the end", desk, files_content([("a", 0, b"abc")])[:-1])[0],
    clip("bytes after the last file", desk, files_content([("a", 0, b"abc")]) + b"\x00")[0],
    clip("a name that is not UTF-8", desk, files_content([(b"\xc3\x28", 0, b"")]))[0],
    clip("fewer files than counted", desk, files_content([("a", 0, b"")], count=2))[0],
    clip("the fingerprint of the names", desk, files_content([("a", 0, b"")]), fingerprint_of=b"a")[0],
]

vectors["sealedFiles"] = rows
vectors["sealedFilesRefused"] = refused
with open("vectors.json", "w") as f:
    json.dump(vectors, f, indent=2, ensure_ascii=False)
    f.write("\n")
