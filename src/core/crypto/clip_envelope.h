#pragma once

// What a clip of the sealed form holds inside its seal: its details and its content,
// padded to a size class so that the ciphertext's length tells only that class.
//
// Layout, version 1 (all lengths big-endian, texts in UTF-8):
//
//   offset  bytes  what
//   0       1      version: 1
//   1       2+n    source: its length n, then its bytes
//   …       2+n    device name
//   …       2+n    kind ("text", "image" or "file")
//   …       2+n    media type (empty for a plain text, "text/html" for a formatted one)
//   …       1      content form: 0 = the plaintext's UTF-8 bytes;
//                                1 = bytes whose standard base64 text is the plaintext
//                                    (an image: its bytes, a quarter smaller than its text);
//                                2 = a text with its formatting: 4 bytes length p, then p
//                                    bytes of the plaintext's UTF-8, then the rest of the
//                                    content: the HTML's UTF-8 bytes
//                                3 = a file list (core/files/file_bundle.h), kind "file";
//                                    the plaintext is its standard base64 text
//   …       4      content length m
//   …       m      content
//   …       …      zero bytes up to sendlimits::paddedLength of everything before them
//
// The web client reads and writes the same layout (web/src/core/envelope.ts).

#include "core/models/clip_records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace dovrel::envelope {

inline constexpr quint8 version = 1;

/// The details and content, laid out and padded. A device name longer than its
/// cliplimits is cut, a media type longer than its limit is left out: receivers refuse
/// what is longer, and the name is only shown. A text with HTML in its details is laid
/// out with it, as "text/html"; HTML over sendlimits::htmlBytes throws ArgumentError
/// (senders leave such HTML out before sealing).
[[nodiscard]] QByteArray pack(const ClipDetails &details, const QString &plaintext);

struct Unpacked {
    ClipDetails details;
    QString plaintext;
};

/// Reads what pack wrote; a formatted text's HTML goes into details.html. Throws
/// FormatError for another version, a length that runs past the end, a field over its
/// cliplimits, text that is not UTF-8, HTML over sendlimits::htmlBytes or beside an
/// image, padding of the wrong length or not made of zeros.
[[nodiscard]] Unpacked unpack(QByteArrayView padded);

/// The bytes a clip's fingerprint covers: the UTF-8 of a text or of an image's base64
/// text, but a file list's own bytes (its plaintext is their base64 text). Throws
/// FormatError when a file list's plaintext is not base64.
[[nodiscard]] QByteArray fingerprinted(const QString &kind, const QString &plaintext);

} // namespace dovrel::envelope
