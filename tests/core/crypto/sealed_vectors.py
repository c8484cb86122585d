#!/usr/bin/env python3
"""Writes the known answers of clips that seal their details ("sealed", "sealedRefused",
"sizeClasses" in vectors.json), from the layout alone, with Python's `cryptography`:
an implementation apart from both clients. Run it from this folder; it keeps the rest of
vectors.json as it is."""
import base64
import hashlib
import hmac
import json
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

with open("vectors.json") as f:
    vectors = json.load(f)
master = base64.b64decode(vectors["masterKey"])
derive = lambda label: hmac.new(master, label.encode(), hashlib.sha256).digest()
sealed_key, enc_key, mac_key = derive("dovrel-enc-v2"), derive("dovrel-enc-v1"), derive("dovrel-mac-v1")
nonce = bytes(range(0x64, 0x70))  # "defghijklmno", as the older vectors
b64 = lambda b: base64.b64encode(b).decode()


def padded_length(n):
    if n <= 256:
        return 256
    if n <= 65536:
        size = 256
        while size < n:
            size *= 2
        return size
    return -(-n // 65536) * 65536


def envelope(source, device, kind, mime, plaintext, *, version=1, pad_to=None, pad_byte=0,
             html=None, plain_length=None):
    image = kind == "image"
    form = 1 if image else 0
    content = base64.b64decode(plaintext) if image else plaintext.encode()
    if html is not None:
        # A text with its formatting: the plain text's length, the plain text, the HTML.
        form = 2
        length = len(content) if plain_length is None else plain_length
        content = struct.pack(">I", length) + content + html.encode()
    out = bytes([version])
    for field in (source, device, kind, mime):
        out += struct.pack(">H", len(field.encode())) + field.encode()
    out += bytes([form]) + struct.pack(">I", len(content)) + content
    size = pad_to or padded_length(len(out))
    return out + bytes([pad_byte]) * (size - len(out))


def clip(name, key, env, plaintext):
    return {
        "name": name,
        "ciphertext": b64(AESGCM(key).encrypt(nonce, env, None)),
        "iv": b64(nonce),
        "hash": b64(hmac.new(mac_key, plaintext.encode(), hashlib.sha256).digest()),
    }


picture = b64(bytes(range(40)))
sealed = []
for name, details, plaintext in [
    ("text", ("dev-abc123", "Anna's phone", "text", ""), "hello, dovrel"),
    ("unicode", ("dev-web001", "Grüße 👋", "text", ""), "Grüße 👋 — ĉu?"),
    ("image", ("dev-abc123", "Desk", "image", "image/png"), picture),
    ("300 bytes", ("dev-abc123", "", "text", ""), "x" * 300),
]:
    env = envelope(*details, plaintext)
    entry = clip(name, sealed_key, env, plaintext)
    entry.update(dict(zip(("source", "device", "kind", "mime"), details)))
    entry["plaintext"] = plaintext
    entry["envelope"] = b64(env)
    sealed.append(entry)

# Texts with their formatting: the fingerprint is the plain text's alone.
for name, details, plaintext, html in [
    ("formatted", ("dev-abc123", "Anna's phone", "text", "text/html"), "Hello, bold world",
     "<p>Hello, <b>bold</b> world</p>"),
    ("formatted unicode", ("dev-web001", "Grüße 👋", "text", "text/html"), "Grüße 👋",
     "<meta charset=\"utf-8\"><i>Grüße</i> 👋"),
    ("formatted, empty text", ("dev-abc123", "", "text", "text/html"), "", "<img alt=\"\">"),
]:
    env = envelope(*details, plaintext, html=html)
    entry = clip(name, sealed_key, env, plaintext)
    entry.update(dict(zip(("source", "device", "kind", "mime"), details)))
    entry["plaintext"] = plaintext
    entry["html"] = html
    entry["envelope"] = b64(env)
    sealed.append(entry)

text = ("dev-abc123", "Anna's phone", "text", "")
refused = [
    clip("padding not zero", sealed_key, envelope(*text, "hi", pad_byte=1), "hi"),
    clip("padded past its class", sealed_key, envelope(*text, "hi", pad_to=512), "hi"),
    clip("unknown version", sealed_key, envelope(*text, "hi", version=2), "hi"),
    clip("under the older key", enc_key, envelope(*text, "hi"), "hi"),
    clip("length past the end", sealed_key, b"\x01\xff\xff" + bytes(253), "hi"),
    clip("another content's fingerprint", sealed_key, envelope(*text, "hi"), "hello"),
    clip("formatted text longer than its content", sealed_key,
         envelope(*text, "hi", html="<b>hi</b>", plain_length=200), "hi"),
    clip("formatted text's length cut short", sealed_key,
         b"\x01\x00\x00\x00\x00\x00\x04text\x00\x00\x02" + struct.pack(">I", 2) + bytes(2)
         + bytes(256 - 20), ""),
    clip("formatted text fingerprinted with its HTML", sealed_key,
         envelope(*text, "hi", html="<b>hi</b>"), "hi<b>hi</b>"),
    clip("formatting beside an image", sealed_key,
         envelope("dev-abc123", "", "image", "image/png", "", html="<b>x</b>"), ""),
]

vectors["sealed"] = sealed
vectors["sealedRefused"] = refused
vectors["sizeClasses"] = [[n, padded_length(n)] for n in (0, 1, 256, 257, 512, 513, 65536, 65537, 131072, 131073)]
with open("vectors.json", "w") as f:
    json.dump(vectors, f, indent=2, ensure_ascii=False)
    f.write("\n")
