/*
 * Converts clip records between the relay's map form and their in-memory form, and checks send
 * sizes. fromMap checks each member through requiredText or optionalText, which both go through
 * boundedText, so a wrong type throws TypeError and an overlong text throws FormatError.
 * RemoteClip holds its ciphertext either as Latin-1 bytes or behind a spool; sealedText and
 * ciphertextSize hide which, and equality, hashing and toMap all go through them. withDetails
 * marks a clip as opened, after which toMap sends its four detail fields empty. sendlimits::fits
 * and notSentMessage share one choice of limit by kind.
 */
#include "core/models/clip_records.h"

#include "core/models/errors.h"

#include <QJsonValue>
#include <QLocale>

namespace dovrel {

namespace {

// The list order here is the wire order; both toMap methods rely on it.
ClipMap mapOf(const QString &ciphertext, const QString &iv, const QString &hash,
              const QString &source, const QString &device, const QString &kind,
              const QString &mime) {
    return {
        {QStringLiteral("ciphertext"), ciphertext},
        {QStringLiteral("iv"), iv},
        {QStringLiteral("hash"), hash},
        {QStringLiteral("source"), source},
        {QStringLiteral("device"), device},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("mime"), mime},
    };
}

/// No limit: the ciphertext is bounded by the size of the message that carried it.
constexpr qsizetype unlimited = -1;

// Reached from requiredText, a missing or null member is not a string and throws TypeError. Length
// is counted in UTF-16 units, so a 65-character hash against a limit of 64 throws FormatError.
QString boundedText(const QJsonValue &value, const QString &key, qsizetype limit) {
    if (!value.isString()) {
        throw TypeError(QStringLiteral("clip member \"%1\" must be a string").arg(key));
    }
    QString text = value.toString();
    // Only the ciphertext passes unlimited (-1), which skips the length test.
    if (limit != unlimited && text.size() > limit) {
        throw FormatError(
            QStringLiteral("clip member \"%1\" is longer than %2 characters").arg(key).arg(limit));
    }
    return text;
}

QString requiredText(const QJsonObject &map, const QString &key, qsizetype limit) {
    return boundedText(map.value(key), key, limit);
}

// Missing and null both give the fallback; an empty string counts as present and is kept as empty.
QString optionalText(const QJsonObject &map, const QString &key, const QString &fallback,
                     qsizetype limit) {
    const QJsonValue value = map.value(key);
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    return boundedText(value, key, limit);
}

} // namespace

EncryptedClip::EncryptedClip(QString ciphertext, QString iv, QString hash, QString source,
                             QString device, QString kind, QString mime)
    : ciphertext(std::move(ciphertext))
    , iv(std::move(iv))
    , hash(std::move(hash))
    , source(std::move(source))
    , device(std::move(device))
    , kind(std::move(kind))
    , mime(std::move(mime)) {}

ClipMap EncryptedClip::toMap() const {
    return mapOf(ciphertext, iv, hash, source, device, kind, mime);
}

EncryptedClip EncryptedClip::copyWith(std::optional<QString> newDevice,
                                      std::optional<QString> newKind,
                                      std::optional<QString> newMime) const {
    // value_or keeps the current field wherever no replacement was given.
    return EncryptedClip(ciphertext, iv, hash, source, newDevice.value_or(device),
                         newKind.value_or(kind), newMime.value_or(mime));
}

// Hashes exactly the members the defaulted operator== compares, so equal clips hash alike.
size_t qHash(const EncryptedClip &c, size_t seed) noexcept {
    return qHashMulti(seed, c.ciphertext, c.iv, c.hash, c.source, c.device, c.kind, c.mime);
}

// Base64 is ASCII, so the Latin-1 conversion loses nothing for a well-formed ciphertext.
RemoteClip::RemoteClip(QString ciphertext, QString iv, QString hash, QString source, QString device,
                       QString kind, QString mime, Timestamp ts)
    : ciphertext(ciphertext.toLatin1())
    , iv(std::move(iv))
    , hash(std::move(hash))
    , source(std::move(source))
    , device(std::move(device))
    , kind(std::move(kind))
    , mime(std::move(mime))
    , ts(std::move(ts)) {}

RemoteClip RemoteClip::fromMap(const QJsonObject &map, Timestamp ts) {
    // C++ leaves the order of argument evaluation unspecified, so when several members are bad,
    // which error is thrown is not fixed. A missing kind becomes clipkind::text.
    return RemoteClip(requiredText(map, QStringLiteral("ciphertext"), unlimited),
                      requiredText(map, QStringLiteral("iv"), cliplimits::iv),
                      requiredText(map, QStringLiteral("hash"), cliplimits::hash),
                      requiredText(map, QStringLiteral("source"), cliplimits::source),
                      optionalText(map, QStringLiteral("device"), QString(), cliplimits::device),
                      optionalText(map, QStringLiteral("kind"), clipkind::text, cliplimits::kind),
                      optionalText(map, QStringLiteral("mime"), QString(), cliplimits::mime), ts);
}

ClipMap RemoteClip::toMap() const {
    // sealedText reads a spooled clip back here, so toMap can throw Error.
    if (_opened) {
        // As it came: the details it was given from its seal were never in clear.
        return mapOf(QString::fromLatin1(sealedText()), iv, hash, QString(), QString(), QString(),
                     QString());
    }
    return mapOf(QString::fromLatin1(sealedText()), iv, hash, source, device, kind, mime);
}

RemoteClip RemoteClip::withDetails(const ClipDetails &details) const {
    // The copy shares the spool pointer; setting _opened makes sealsDetails true even though
    // source is now filled in.
    RemoteClip clip = *this;
    clip._opened = true;
    clip.source = details.source;
    clip.device = details.device;
    clip.kind = details.kind;
    clip.mime = details.mime;
    clip.html = details.html;
    return clip;
}

QByteArray RemoteClip::sealedText() const {
    // A spooled text is read on every call, not cached.
    return spooled ? spooled->read() : ciphertext;
}

qsizetype RemoteClip::ciphertextSize() const {
    return spooled ? spooled->size() : ciphertext.size();
}

// Two clips on the same spool object are equal without reading it; otherwise both texts are read
// and compared.
bool operator==(const RemoteClip &a, const RemoteClip &b) {
    // Cheap members first: a spooled ciphertext is read only when all else is equal.
    return a.ciphertextSize() == b.ciphertextSize() && a.iv == b.iv && a.hash == b.hash &&
           a.source == b.source && a.device == b.device && a.kind == b.kind && a.mime == b.mime &&
           a.ts == b.ts &&
           ((a.spooled && a.spooled == b.spooled) || a.sealedText() == b.sealedText());
}

// Equal clips have equal ciphertext lengths and the same instant, so they get equal hashes as
// operator== requires.
size_t qHash(const RemoteClip &c, size_t seed) noexcept {
    // The length stands for the ciphertext: the same wherever the text is held, and the
    // hash already tells contents apart.
    return qHashMulti(seed, c.ciphertextSize(), c.iv, c.hash, c.source, c.device, c.kind, c.mime,
                      c.ts.micros());
}

HistoryItem::HistoryItem(QString text, QString hash, QString device, QString kind, QString mime,
                         std::optional<QByteArray> bytes, Timestamp ts)
    : text(std::move(text))
    , hash(std::move(hash))
    , device(std::move(device))
    , kind(std::move(kind))
    , mime(std::move(mime))
    , bytes(std::move(bytes))
    , ts(std::move(ts)) {}

// Empty for any kind but file, giving 0.
qint64 HistoryItem::filesSize() const {
    qint64 total = 0;
    for (const ClipFile &file : files) {
        total += file.size;
    }
    return total;
}

// Any kind other than file or image is held to textBytes. For example, an image of 36,000,000
// bytes exceeds 35,999,988 and does not fit.
bool sendlimits::fits(const QString &kind, qint64 bytes) {
    if (kind == clipkind::file) {
        return bytes <= fileBytes;
    }
    return bytes <= (kind == clipkind::image ? imageBytes : qint64(textBytes));
}

QString sendlimits::notSentMessage(const QString &kind, qint64 bytes) {
    // Fixed to English with thousands separators, whatever the user's locale: every
    // client says the same words.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Files are named in the plural; every other kind is called "image" or "text", matching the
    // limit fits uses.
    if (kind == clipkind::file) {
        return QStringLiteral("Not sent: the files are %1 bytes, over the limit of %2 bytes.")
            .arg(english.toString(bytes), english.toString(fileBytes));
    }
    const bool image = kind == clipkind::image;
    // For example, ("image", 40000000) gives "Not sent: the image is 40,000,000 bytes, over the
    // limit of 35,999,988 bytes."
    return QStringLiteral("Not sent: the %1 is %2 bytes, over the limit of %3 bytes.")
        .arg(image ? QStringLiteral("image") : QStringLiteral("text"), english.toString(bytes),
             english.toString(image ? imageBytes : qint64(textBytes)));
}

} // namespace dovrel
