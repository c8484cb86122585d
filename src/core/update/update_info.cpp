/*
 * Parses a decoded update manifest into an immutable UpdateInfo and orders release versions.
 * fromJson reads each member through small helpers that treat a missing value and JSON null alike.
 * They throw TypeError through wrongType, naming the member's dotted path, when a present value
 * has the wrong JSON type, and FormatError when a size or the expiry is out of form. Each
 * platform's URL, digest and size sit in separate optional fields that urlFor, sha256For and
 * sizeFor pick by platform. compareSemver and isNewerThan order releases by three numeric version
 * pieces, then by build number.
 */
#include "core/update/update_info.h"

#include "core/models/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <array>
#include <cmath>
#include <limits>

namespace dovrel {

namespace {

std::array<qint64, 3> versionPieces(const QString &text) {
    // Build metadata after '+' is dropped, so "1.2.3+7" keeps "1.2.3".
    const QString core = text.section(QLatin1Char('+'), 0, 0);
    const QStringList pieces = core.split(QLatin1Char('.'));
    std::array<qint64, 3> out{0, 0, 0};
    for (qsizetype i = 0; i < 3 && i < pieces.size(); ++i) {
        bool ok = false;
        const qint64 value = pieces.at(i).toLongLong(&ok, 10);
        // A piece that does not parse whole counts as 0, so "1.2.3-beta" compares as 1.2.0.
        out[static_cast<std::size_t>(i)] = ok ? value : 0;
    }
    return out;
}

QString typeName(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        // Null and undefined land here, but every caller of wrongType rules out absent values
        // first, so its messages never name this case.
        return QStringLiteral("nothing");
    }
}

[[noreturn]] void wrongType(const QString &path, const QString &wanted, const QJsonValue &value) {
    throw TypeError(QStringLiteral("update manifest: %1 must be %2, not %3")
                        .arg(path, wanted, typeName(value)));
}

bool absent(const QJsonValue &value) {
    // A JSON null counts as missing, so "android": null is the same as leaving the key out.
    return value.isUndefined() || value.isNull();
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &key,
                                      const QString &path) {
    const QJsonValue value = object.value(key);
    if (absent(value)) {
        return std::nullopt;
    }
    if (!value.isString()) {
        wrongType(path, QStringLiteral("a string"), value);
    }
    return value.toString();
}

// An absent object gives an empty QJsonObject; every lookup in it is then undefined, so each
// optional member inside stays unset. The error path is the bare key because these objects sit at
// the manifest's top level.
QJsonObject optionalObject(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (absent(value)) {
        return {};
    }
    if (!value.isObject()) {
        wrongType(key, QStringLiteral("an object"), value);
    }
    return value.toObject();
}

/// A note element: strings as they are, anything else as its compact JSON text.
QString noteText(const QJsonValue &value) {
    if (value.isString()) {
        return value.toString();
    }
    // QJsonDocument writes only arrays and objects: write a one-element array and take
    // the element's text out of it.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The number 3 is written as "[3]" and the brackets are cut off, leaving "3"; {"a":1} becomes
    // "[{"a":1}]" and then {"a":1}.
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

QStringList noteList(const QJsonObject &notes, const QString &key) {
    const QJsonValue value = notes.value(key);
    if (absent(value)) {
        return {};
    }
    if (!value.isArray()) {
        wrongType(QStringLiteral("notes.") + key, QStringLiteral("an array"), value);
    }
    QStringList out;
    const QJsonArray array = value.toArray();
    out.reserve(array.size());
    for (const QJsonValue &element : array) {
        out.append(noteText(element));
    }
    return out;
}

qint64 buildNumber(const QJsonValue &value) {
    if (absent(value)) {
        return 0;
    }
    if (!value.isDouble()) {
        wrongType(QStringLiteral("build"), QStringLiteral("a number"), value);
    }
    // The fraction is dropped toward zero: 12.9 gives 12, and -1.5 gives -1.
    const double truncated = std::trunc(value.toDouble());
    // Far outside any real build number; clamp rather than overflow.
    constexpr double limit = 9.0e18;
    if (truncated >= limit) {
        return std::numeric_limits<qint64>::max();
    }
    if (truncated <= -limit) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(truncated);
}

std::optional<qint64> optionalSize(const QJsonObject &sizes, const QString &key) {
    const QJsonValue value = sizes.value(key);
    if (absent(value)) {
        return std::nullopt;
    }
    const QString path = QStringLiteral("size.") + key;
    if (!value.isDouble()) {
        wrongType(path, QStringLiteral("a number"), value);
    }
    const double bytes = value.toDouble();
    // A size is compared byte for byte with what arrives: anything but a whole,
    // non-negative count that a qint64 holds exactly cannot be one.
    if (bytes < 0 || bytes != std::trunc(bytes) || bytes > 9.0e15) {
        throw FormatError(QStringLiteral("update manifest: %1 is not a number of bytes").arg(path));
    }
    return static_cast<qint64>(bytes);
}

/// RFC 3339 with an explicit offset ("Z" or ±hh:mm); a time without one names no instant.
QDateTime expiryOf(const QJsonObject &json) {
    const QJsonValue value = json.value(QStringLiteral("expires"));
    if (absent(value)) {
        return {};
    }
    if (!value.isString()) {
        wrongType(QStringLiteral("expires"), QStringLiteral("a string"), value);
    }
    // It is static, so the pattern compiles once. The pattern requires full seconds and an
    // explicit offset, and fromString confirms that the fields form a real date and time.
    static const QRegularExpression rfc3339(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}[Tt]\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?([Zz]|[+-]\\d{2}:\\d{2})$"));
    const QString text = value.toString();
    // Uppercasing lets the lowercase "t" and "z" that the pattern accepts through Qt's ISO parser.
    const QDateTime parsed = QDateTime::fromString(text.toUpper(), Qt::ISODateWithMs);
    if (!rfc3339.match(text).hasMatch() || !parsed.isValid()) {
        throw FormatError(QStringLiteral("update manifest: expires is not an RFC 3339 time"));
    }
    // Converting to UTC makes the stored instant the same whichever offset the manifest wrote.
    return parsed.toUTC();
}

} // namespace

int compareSemver(const QString &a, const QString &b) {
    const auto left = versionPieces(a);
    const auto right = versionPieces(b);
    // The first differing piece decides, numerically and not as text: "1.10.0" against "1.9.5"
    // compares 10 with 9 and returns 1.
    for (std::size_t i = 0; i < 3; ++i) {
        if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    return 0;
}

std::optional<UpdatePlatform> currentUpdatePlatform() {
#if defined(Q_OS_WIN)
    return UpdatePlatform::Windows;
#elif defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
    return UpdatePlatform::Linux;
#else
    return std::nullopt;
#endif
}

UpdateInfo UpdateInfo::fromJson(const QJsonObject &json) {
    UpdateInfo info;
    const QJsonValue version = json.value(QStringLiteral("version"));
    // version is the only required member; every other member may be absent.
    if (absent(version)) {
        throw TypeError(QStringLiteral("update manifest: version is missing"));
    }
    if (!version.isString()) {
        wrongType(QStringLiteral("version"), QStringLiteral("a string"), version);
    }
    info._version = version.toString();
    // A missing build counts as 0.
    info._build = buildNumber(json.value(QStringLiteral("build")));

    const QJsonObject notes = optionalObject(json, QStringLiteral("notes"));
    info._features = noteList(notes, QStringLiteral("features"));
    info._improvements = noteList(notes, QStringLiteral("improvements"));
    info._fixes = noteList(notes, QStringLiteral("fixes"));

    // Top-level members use their key as the error path; the digests below get a "sha256." prefix
    // so that an error names, for example, sha256.android.
    info._androidUrl = optionalString(json, QStringLiteral("android"), QStringLiteral("android"));
    info._macosUrl = optionalString(json, QStringLiteral("macos"), QStringLiteral("macos"));
    info._windowsUrl = optionalString(json, QStringLiteral("windows"), QStringLiteral("windows"));
    info._linuxUrl = optionalString(json, QStringLiteral("linux"), QStringLiteral("linux"));

    const QJsonObject digests = optionalObject(json, QStringLiteral("sha256"));
    info._androidSha256 =
        optionalString(digests, QStringLiteral("android"), QStringLiteral("sha256.android"));
    info._macosSha256 =
        optionalString(digests, QStringLiteral("macos"), QStringLiteral("sha256.macos"));
    info._windowsSha256 =
        optionalString(digests, QStringLiteral("windows"), QStringLiteral("sha256.windows"));
    info._linuxSha256 =
        optionalString(digests, QStringLiteral("linux"), QStringLiteral("sha256.linux"));

    const QJsonObject sizes = optionalObject(json, QStringLiteral("size"));
    info._androidSize = optionalSize(sizes, QStringLiteral("android"));
    info._macosSize = optionalSize(sizes, QStringLiteral("macos"));
    info._windowsSize = optionalSize(sizes, QStringLiteral("windows"));
    info._linuxSize = optionalSize(sizes, QStringLiteral("linux"));
    info._expires = expiryOf(json);
    // info is local, so a throw at any step above leaves no partly filled record behind.
    return info;
}

const std::optional<QString> &UpdateInfo::urlFor(UpdatePlatform platform) const {
    switch (platform) {
    case UpdatePlatform::Android:
        return _androidUrl;
    case UpdatePlatform::MacOs:
        return _macosUrl;
    case UpdatePlatform::Windows:
        return _windowsUrl;
    case UpdatePlatform::Linux:
        // Linux breaks out so that the return after the switch also catches any value outside the
        // enum, and every path still returns a reference to a member.
        break;
    }
    return _linuxUrl;
}

const std::optional<QString> &UpdateInfo::sha256For(UpdatePlatform platform) const {
    switch (platform) {
    case UpdatePlatform::Android:
        return _androidSha256;
    case UpdatePlatform::MacOs:
        return _macosSha256;
    case UpdatePlatform::Windows:
        return _windowsSha256;
    case UpdatePlatform::Linux:
        break;
    }
    return _linuxSha256;
}

const std::optional<qint64> &UpdateInfo::sizeFor(UpdatePlatform platform) const {
    switch (platform) {
    case UpdatePlatform::Android:
        return _androidSize;
    case UpdatePlatform::MacOs:
        return _macosSize;
    case UpdatePlatform::Windows:
        return _windowsSize;
    case UpdatePlatform::Linux:
        break;
    }
    return _linuxSize;
}

bool UpdateInfo::isNewerThan(const QString &version, qint64 build) const {
    const int c = compareSemver(_version, version);
    // For example, "1.2.0" build 5 against a running "1.2" build 4: the versions compare equal, so
    // 5 > 4 makes it newer.
    return c == 0 ? _build > build : c == 1;
}

QString UpdateInfo::dismissalKey() const {
    // For example, version "1.2.0" with build 5 gives "1.2.0+5".
    return _version + QLatin1Char('+') + QString::number(_build);
}

} // namespace dovrel
