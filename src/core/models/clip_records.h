#pragma once

#include "core/models/timestamp.h"

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

namespace dovrel {

class SealedPicture;

namespace clipkind {
inline const QString text = QStringLiteral("text");
inline const QString image = QStringLiteral("image");
/// One or more files in one clip (core/files/file_bundle.h).
inline const QString file = QStringLiteral("file");
} // namespace clipkind

/// Longest texts a received clip may carry in its clear fields. Each lies well above
/// what any device sends and far below what could hurt: whatever the relay sends is
/// bounded before it is kept, shown or stored.
namespace cliplimits {
/// A fingerprint is base64 of 32 bytes: 44 characters.
inline constexpr qsizetype hash = 64;
/// A nonce is base64 of 12 bytes: 16 characters.
inline constexpr qsizetype iv = 64;
/// A device id is "dev-" and six characters.
inline constexpr qsizetype source = 64;
/// "text" or "image".
inline constexpr qsizetype kind = 32;
/// A media type has at most 127 characters on each side of its slash.
inline constexpr qsizetype mime = 255;
/// A computer or host name; host names end at 255 characters.
inline constexpr qsizetype device = 255;
} // namespace cliplimits

/// What one clip this device sends may hold. The desktop, `dovrel-cli` and the web
/// client refuse a larger copy in the same words (see notSentMessage), so a person
/// learns the limit wherever the copy was made.
namespace sendlimits {
/// Longest text sent, in UTF-8 bytes.
inline constexpr qsizetype textBytes = 102'400;
/// Longest HTML sent beside a text, in UTF-8 bytes. A copy whose HTML is longer goes
/// as its plain text alone; a received clip with longer HTML is refused.
inline constexpr qsizetype htmlBytes = 1'048'576;
/// Longest ciphertext the relay client sends.
inline constexpr qsizetype ciphertextChars = 64'000'000;

/// The length a sealed content is padded to, so that the ciphertext shows only a size
/// class: up to 256 bytes, exactly 256; then the next power of two up to 64 KiB; then
/// the next multiple of 64 KiB.
[[nodiscard]] constexpr qint64 paddedLength(qint64 bytes) {
    constexpr qint64 smallest = 256;
    constexpr qint64 step = 64 * 1024;
    if (bytes <= smallest) {
        return smallest;
    }
    if (bytes <= step) {
        qint64 size = smallest;
        while (size < bytes) {
            size *= 2;
        }
        return size;
    }
    return (bytes + step - 1) / step * step;
}

/// The most a sealed clip's details (version, the four fields with their lengths, the
/// content's form and length) take before the content: each field at its cliplimits,
/// three UTF-8 bytes to a character.
inline constexpr qint64 detailsBytes =
    1 + 4 * 2 +
    3 * (cliplimits::source + cliplimits::device + cliplimits::kind + cliplimits::mime) + 1 + 4;

/// The length of the ciphertext of a clip whose content takes this many bytes: the
/// details and the content padded to their size class, 16 bytes of tag added, and the
/// sealed form in base64. An image's content is its bytes, not their base64 text.
[[nodiscard]] constexpr qint64 sealedChars(qint64 contentBytes) {
    return 4 * ((paddedLength(detailsBytes + contentBytes) + 16 + 2) / 3);
}

/// The largest image sent. It was once the largest whose ciphertext fit exactly, when
/// images were sealed as base64 text without padding; sealed as bytes and padded, it
/// still fits with room to spare, and every client keeps saying the same number.
inline constexpr qint64 imageBytes = 35'999'988;
static_assert(sealedChars(imageBytes) <= ciphertextChars);
static_assert(sealedChars(textBytes) <= ciphertextChars);
static_assert(sealedChars(4 + textBytes + htmlBytes) <= ciphertextChars);

/// The most a clip of files may hold: its whole content (names, lengths and bytes), the
/// largest whose ciphertext still fits. Below the 50 MiB a person may ask for, which
/// would need larger frames on every client and relay; the file limit is bounded here.
inline constexpr qint64 fileBytes = 47'970'520;
static_assert(sealedChars(fileBytes) <= ciphertextChars);
static_assert(sealedChars(fileBytes + 1) > ciphertextChars);

/// Whether a clip of this kind and size (UTF-8 bytes of a text, bytes of an image, the
/// whole content of a clip of files) is within its limit.
[[nodiscard]] bool fits(const QString &kind, qint64 bytes);

/// The sentence that tells why a clip was not sent, e.g. "Not sent: the text is
/// 1,000,000 bytes, over the limit of 102,400 bytes."; numbers with comma thousands
/// separators.
[[nodiscard]] QString notSentMessage(const QString &kind, qint64 bytes);
} // namespace sendlimits

/// What a clip says about itself besides its content: who sent it and what it is. New
/// clips carry these only inside their seal; older clips carried them in clear.
struct ClipDetails {
    /// The sending device's id.
    QString source;
    /// The sending device's name; empty when it gave none.
    QString device;
    QString kind = clipkind::text;
    /// The media type of an image; "text/html" for a text with formatting; empty for a
    /// plain text.
    QString mime;
    /// A text's formatting: the same text as HTML, sealed beside the plain text; empty
    /// for a plain text and an image. The fingerprint is still the plain text's.
    QString html = {};

    friend bool operator==(const ClipDetails &, const ClipDetails &) = default;
};

/// A clip's map form with its keys in wire order. QJsonObject and QVariantMap sort
/// their keys, so the order the relay protocol fixes is kept in a plain list.
using ClipMap = QList<std::pair<QString, QString>>;

/// A sealed clip as this device produces and sends it.
class EncryptedClip {
public:
    EncryptedClip() = default;
    EncryptedClip(QString ciphertext, QString iv, QString hash, QString source, QString device,
                  QString kind, QString mime);

    QString ciphertext;
    QString iv;
    QString hash;
    QString source;
    QString device;
    QString kind = clipkind::text;
    QString mime;

    /// The seven members in wire order: ciphertext, iv, hash, source, device, kind, mime.
    [[nodiscard]] ClipMap toMap() const;

    /// Replaces only the given fields; ciphertext, iv, hash and source are always kept.
    [[nodiscard]] EncryptedClip copyWith(std::optional<QString> device = std::nullopt,
                                         std::optional<QString> kind = std::nullopt,
                                         std::optional<QString> mime = std::nullopt) const;

    bool isImage() const { return kind == clipkind::image; }

    friend bool operator==(const EncryptedClip &, const EncryptedClip &) = default;
};

size_t qHash(const EncryptedClip &clip, size_t seed = 0) noexcept;

/// A clip's ciphertext kept outside the process's memory, read back whenever it is
/// needed. Reading may happen on any thread.
class SpooledCiphertext {
public:
    virtual ~SpooledCiphertext() = default;
    /// The ciphertext as it was spooled. Throws Error when it can no longer be read.
    [[nodiscard]] virtual QByteArray read() const = 0;
    /// Its length in characters, known without reading it.
    [[nodiscard]] virtual qsizetype size() const = 0;
};

/// A sealed clip as the relay stores and returns it, with its timestamp.
/// A record of its own: it never compares equal to an EncryptedClip.
class RemoteClip {
public:
    RemoteClip() = default;
    /// The ciphertext is base64, so ASCII: it is kept as its Latin-1 bytes.
    RemoteClip(QString ciphertext, QString iv, QString hash, QString source, QString device,
               QString kind, QString mime, Timestamp ts);

    /// Base64 text held as bytes: a room's images are tens of megabytes of it, which in
    /// 16-bit characters would take twice the memory. Empty while the text is spooled.
    QByteArray ciphertext;
    /// Where the ciphertext is while it is not held here; null when it is held here.
    std::shared_ptr<const SpooledCiphertext> spooled;
    QString iv;
    QString hash;
    QString source;
    QString device;
    QString kind = clipkind::text;
    QString mime;
    Timestamp ts;
    /// The HTML its seal held beside a formatted text, once opened; never on the wire.
    QString html;

    /// Builds a clip from a relay or cache map and a time the caller already parsed.
    /// "ciphertext", "iv", "hash" and "source" must be strings; "device", "kind" and
    /// "mime" may be missing or null and get their defaults. A present value of another
    /// type throws TypeError; a text longer than its cliplimits throws FormatError.
    [[nodiscard]] static RemoteClip fromMap(const QJsonObject &map, Timestamp ts);

    /// The seven members in wire order, as EncryptedClip::toMap.
    [[nodiscard]] ClipMap toMap() const;

    /// The ciphertext, read back from its spool when it is there. Throws Error when a
    /// spooled text can no longer be read.
    [[nodiscard]] QByteArray sealedText() const;
    /// The ciphertext's length in characters, wherever it is held.
    [[nodiscard]] qsizetype ciphertextSize() const;

    bool isImage() const { return kind == clipkind::image; }
    /// Whether the clip keeps its details inside its seal: a clip of the sealed form has
    /// no sender in clear (every client always names one in the older form), or was
    /// opened and given the details its seal held.
    bool sealsDetails() const { return _opened || source.isEmpty(); }
    /// The same clip with the details its seal held in place of its clear ones. It still
    /// opens as the clip it is, and its map form is still the one it came in.
    [[nodiscard]] RemoteClip withDetails(const ClipDetails &details) const;

    /// Equal when the seven texts are equal and both times denote the same instant.
    friend bool operator==(const RemoteClip &a, const RemoteClip &b);

private:
    /// The details were filled in from the seal.
    bool _opened = false;
};

size_t qHash(const RemoteClip &clip, size_t seed = 0) noexcept;

/// A local clipboard text waiting to be judged. byteLength is the UTF-8 length as
/// measured by whoever built the event; the size limit is tested on it.
class ClipEvent {
public:
    ClipEvent(QString text, qsizetype byteLength)
        : text(std::move(text))
        , byteLength(byteLength) {}
    /// Measures the UTF-8 length of text.
    static ClipEvent of(const QString &text) { return ClipEvent(text, text.toUtf8().size()); }

    QString text;
    qsizetype byteLength = 0;
    /// The same text as HTML, when the clipboard offered it; empty otherwise.
    QString html;
};

/// One file of a clip of files, as its card shows it.
struct ClipFile {
    /// As the sender named it: outside text, shown as plain text; saved under a safe form
    /// of it (safesaver::safeName).
    QString name;
    qint64 size = 0;
    /// A folder sent as "NAME.zip", a zip archive of its contents.
    bool folder = false;

    friend bool operator==(const ClipFile &, const ClipFile &) = default;
};

/// A decrypted clip as the history shows it. For an image, bytes is the decoded image
/// and the text is empty, or, where the history keeps pictures sealed, bytes is absent
/// and picture opens it when it is needed. When the image's text is not valid base64,
/// both are absent and the text is that text.
class HistoryItem {
public:
    HistoryItem() = default;
    HistoryItem(QString text, QString hash, QString device, QString kind, QString mime,
                std::optional<QByteArray> bytes, Timestamp ts);

    QString text;
    QString hash;
    QString device;
    QString kind = clipkind::text;
    QString mime;
    std::optional<QByteArray> bytes;
    Timestamp ts;
    /// The sending device's id (the clip's `source`): one device, whatever its name was
    /// when it sent the clip.
    QString source;
    std::shared_ptr<const SealedPicture> picture;
    /// The text's formatting as HTML, when the clip carried it; shown nowhere, only
    /// written to the clipboard beside the text.
    QString html;
    /// Why a copy made here has not been sent (it waits on this device for the person to
    /// send it); empty for a clip of the room.
    QString notSent;
    /// A clip of files: its files, in order; empty for other kinds. Their bytes stay in
    /// the sealed clip (picture opens to the file list).
    QList<ClipFile> files;
    /// Where this device saved the files; empty while they are not saved here.
    QString savedFolder;
    /// The saved files, in the clip's order; empty while they are not saved here.
    QStringList savedPaths;

    bool isImage() const { return kind == clipkind::image; }
    bool isFile() const { return kind == clipkind::file; }
    /// The files' bytes in all (names and lengths left out); 0 for other kinds.
    [[nodiscard]] qint64 filesSize() const;
    /// Whether there is a picture, held or sealed.
    bool hasPicture() const { return bytes.has_value() || picture != nullptr; }
    /// The picture's length in bytes; 0 without one.
    [[nodiscard]] qsizetype pictureSize() const;
};

} // namespace dovrel
