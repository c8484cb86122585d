/*
 * Lays out a clip's details and content as the padded buffer that the sealed form encrypts, and
 * reads that buffer back with every length, limit, form and padding byte checked. pack picks the
 * content form from the kind. unpack walks the buffer with a Reader whose single offset only moves
 * forward, so a short or lengthened buffer throws FormatError. fingerprinted applies the same kind
 * rule to choose the bytes the HMAC covers.
 */
#include "core/crypto/clip_envelope.h"

#include "core/crypto/primitives.h"
#include "core/files/file_bundle.h"
#include "core/models/errors.h"

#include <algorithm>
#include <optional>

namespace dovrel::envelope {

namespace {

// These numbers are the content-form byte on the wire; unpack refuses any other value.
enum Form : quint8 { utf8Text = 0, base64Bytes = 1, formattedText = 2, fileList = 3 };

const QString htmlMime = QStringLiteral("text/html");

// Big-endian, and only the low `bytes` bytes are written: 0x0102 with 2 gives 0x01 0x02, and any
// higher bits are dropped.
void appendLength(QByteArray &out, quint64 value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.append(char((value >> shift) & 0xFF));
    }
}

void appendField(QByteArray &out, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    appendLength(out, quint64(bytes.size()), 2);
    out.append(bytes);
}

// Cuts to limit UTF-16 units without splitting a surrogate pair: a limit of 5 with a high
// surrogate at index 4 keeps 4 units.
QString bounded(QString text, qsizetype limit) {
    if (text.size() > limit) {
        qsizetype keep = limit;
        if (text.at(keep - 1).isHighSurrogate()) {
            --keep;
        }
        text.truncate(keep);
    }
    return text;
}

/// The image's bytes when the plaintext is standard base64 that encodes back to itself;
/// otherwise nothing, and the plaintext is sealed as text.
std::optional<QByteArray> imageBytes(const QString &plaintext) {
    if (plaintext.isEmpty()) {
        return std::nullopt;
    }
    QByteArray bytes;
    try {
        bytes = crypto::decodeBase64Strict(plaintext);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    // Whole groups of four characters decode one way only; the last, padded one could
    // carry stray bits that decoding drops, and then the text would not come back.
    const qsizetype rest = bytes.size() % 3 == 0 ? 3 : bytes.size() % 3;
    // For 5 bytes, rest is 2, and those two bytes must encode to exactly the plaintext's last four
    // characters; the size check keeps last() within the bytes.
    if (bytes.size() < rest ||
        crypto::encodeBase64(QByteArrayView(bytes).last(rest)) != QStringView(plaintext).last(4)) {
        crypto::wipe(bytes);
        return std::nullopt;
    }
    return bytes;
}

// Every read goes through take, which advances a single offset and throws FormatError rather than
// read past the end.
class Reader {
public:
    explicit Reader(QByteArrayView bytes)
        : _bytes(bytes) {}

    quint64 number(int bytes) {
        const QByteArrayView raw = take(bytes);
        quint64 value = 0;
        for (const char c : raw) {
            value = (value << 8) | quint8(c);
        }
        return value;
    }

    QByteArrayView take(qsizetype count) {
        // Written as a subtraction so that a huge count cannot overflow the offset plus the count.
        if (count < 0 || count > _bytes.size() - _at) {
            throw FormatError(QStringLiteral("sealed clip is shorter than its lengths say"));
        }
        const QByteArrayView part = _bytes.sliced(_at, count);
        _at += count;
        return part;
    }

    // The limit counts UTF-16 units, the same unit that bounded() cuts by on the sending side.
    QString field(const char *name, qsizetype limit) {
        QString text = crypto::decodeUtf8Strict(take(qsizetype(number(2))));
        if (text.size() > limit) {
            throw FormatError(QStringLiteral("sealed clip's %1 is longer than %2 characters")
                                  .arg(QLatin1StringView(name))
                                  .arg(limit));
        }
        return text;
    }

    qsizetype at() const { return _at; }

private:
    QByteArrayView _bytes;
    qsizetype _at = 0;
};

} // namespace

QByteArray pack(const ClipDetails &details, const QString &plaintext) {
    std::optional<QByteArray> bytes;
    if (details.kind == clipkind::image) {
        bytes = imageBytes(plaintext);
    }
    const bool formatted = details.kind == clipkind::text && !details.html.isEmpty();
    // An image that fails imageBytes is stored as UTF-8 text; HTML counts only for kind text.
    Form form = bytes ? base64Bytes : formatted ? formattedText : utf8Text;
    // A file clip always stores its decoded list; a plaintext that is not base64 throws
    // FormatError here.
    if (details.kind == clipkind::file) {
        bytes = crypto::decodeBase64Strict(plaintext);
        form = fileList;
    }
    QByteArray content;
    if (bytes) {
        content = std::move(*bytes);
    } else if (formatted) {
        QByteArray text = plaintext.toUtf8();
        QByteArray html = details.html.toUtf8();
        if (html.size() > sendlimits::htmlBytes) {
            crypto::wipe(text);
            crypto::wipe(html);
            throw ArgumentError(
                QStringLiteral("a text's HTML is over %1 bytes").arg(sendlimits::htmlBytes));
        }
        // Form 2 is laid out as four bytes of text length, then the text, then the HTML, which has
        // no length of its own and runs to the content's end.
        content.reserve(4 + text.size() + html.size());
        appendLength(content, quint64(text.size()), 4);
        content.append(text);
        content.append(html);
        crypto::wipe(text);
        crypto::wipe(html);
    } else {
        content = plaintext.toUtf8();
    }
    QString mime = formatted ? htmlMime : details.mime;

    QByteArray out;
    out.append(char(version));
    appendField(out, bounded(details.source, cliplimits::source));
    appendField(out, bounded(details.device, cliplimits::device));
    appendField(out, bounded(details.kind, cliplimits::kind));
    // A media type over its limit becomes empty, whereas source and device are cut.
    appendField(out, mime.size() > cliplimits::mime ? QString() : mime);
    out.append(char(form));
    appendLength(out, quint64(content.size()), 4);
    const qsizetype used = out.size() + content.size();
    // Reserving the final size means the appends below do not reallocate and leave an unwiped copy
    // of the content behind.
    out.reserve(qsizetype(sendlimits::paddedLength(used)));
    out.append(content);
    crypto::wipe(content);
    out.append(qsizetype(sendlimits::paddedLength(used)) - used, '\0');
    return out;
}

Unpacked unpack(QByteArrayView padded) {
    Reader reader(padded);
    if (reader.number(1) != version) {
        throw FormatError(QStringLiteral("sealed clip has an unknown version"));
    }
    Unpacked unpacked;
    unpacked.details.source = reader.field("source", cliplimits::source);
    unpacked.details.device = reader.field("device", cliplimits::device);
    unpacked.details.kind = reader.field("kind", cliplimits::kind);
    unpacked.details.mime = reader.field("mime", cliplimits::mime);
    const quint64 form = reader.number(1);
    if (form != utf8Text && form != base64Bytes && form != formattedText && form != fileList) {
        throw FormatError(QStringLiteral("sealed clip's content has an unknown form"));
    }
    const quint64 length = reader.number(4);
    const QByteArrayView content = reader.take(qsizetype(length));
    const QByteArrayView padding = padded.sliced(reader.at());
    // The padding must be exactly paddedLength of everything read and must be all zeros, so no
    // bytes can ride in it and each buffer has one reading.
    if (sendlimits::paddedLength(reader.at()) != padded.size() ||
        std::any_of(padding.begin(), padding.end(), [](char c) { return c != '\0'; })) {
        throw FormatError(QStringLiteral("sealed clip is not padded to its size class"));
    }
    // A file list needs kind file, and kind file needs a file list.
    if ((form == fileList) != (unpacked.details.kind == clipkind::file)) {
        throw FormatError(QStringLiteral("sealed clip's content form does not match its kind"));
    }
    // The file list's own reading runs over the content; its result is dropped here.
    if (form == fileList) {
        (void)filebundle::index(content);
    }
    if (form == formattedText) {
        if (unpacked.details.kind != clipkind::text) {
            throw FormatError(QStringLiteral("sealed clip has formatting beside an image"));
        }
        // A second Reader bounded to the content, so the text length cannot reach into the
        // padding.
        Reader parts(content);
        unpacked.plaintext = crypto::decodeUtf8Strict(parts.take(qsizetype(parts.number(4))));
        const QByteArrayView html = content.sliced(parts.at());
        if (html.size() > sendlimits::htmlBytes) {
            throw FormatError(QStringLiteral("sealed clip's HTML is longer than %1 bytes")
                                  .arg(sendlimits::htmlBytes));
        }
        unpacked.details.html = crypto::decodeUtf8Strict(html);
        return unpacked;
    }
    // Bytes go back to base64; pack stored bytes only when that reproduces the sent text.
    unpacked.plaintext =
        form == utf8Text ? crypto::decodeUtf8Strict(content) : crypto::encodeBase64(content);
    return unpacked;
}

// For kind file, the HMAC covers the decoded list's bytes; for anything else, an image's base64
// included, it covers the plaintext's UTF-8.
QByteArray fingerprinted(const QString &kind, const QString &plaintext) {
    return kind == clipkind::file ? crypto::decodeBase64Strict(plaintext) : plaintext.toUtf8();
}

} // namespace dovrel::envelope
