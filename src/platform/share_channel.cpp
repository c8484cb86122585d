#include "platform/share_channel.h"

#include <QVariantHash>
#include <QVariantMap>

namespace dovrel {

namespace {

const QString kGetInitialText = QStringLiteral("getInitialText");
const QString kReadClipImage = QStringLiteral("readClipImage");
const QString kOnShared = QStringLiteral("onShared");
const QString kBytes = QStringLiteral("bytes");
const QString kMime = QStringLiteral("mime");
const QString kAnyImage = QStringLiteral("image/*");

bool isNone(const QVariant &value) {
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

/// The value as a string-keyed map, or none when it is not one.
std::optional<QVariantMap> asMap(const QVariant &value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        return value.toMap();
    }
    if (value.typeId() == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        QVariantMap map;
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
            map.insert(it.key(), it.value());
        }
        return map;
    }
    return std::nullopt;
}

/// The byte array under "bytes", or none when it is missing or of another type (a list
/// of numbers is not a byte array).
std::optional<QByteArray> bytesOf(const QVariantMap &map) {
    const QVariant bytes = map.value(kBytes);
    if (bytes.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    return bytes.toByteArray();
}

/// The MIME type under "mime", "image/*" when it is absent; a value of another type is
/// a malformed payload.
QString mimeOf(const QVariantMap &map) {
    const QVariant mime = map.value(kMime);
    if (isNone(mime)) {
        return kAnyImage;
    }
    if (mime.typeId() != QMetaType::QString) {
        throw TypeError(QStringLiteral("Shared image has a \"mime\" that is not a string"));
    }
    return mime.toString();
}

} // namespace

MethodChannel::MethodChannel(QString name)
    : _name(std::move(name)) {}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant argument) {
    NativeSide *native = _native;
    if (native == nullptr) {
        throw NotImplementedError(
            QStringLiteral("No implementation found for method %1 on channel %2")
                .arg(method, _name));
    }
    co_return co_await native->handle(std::move(method), std::move(argument));
}

QVariant MethodChannel::callFromNative(const QString &method, const QVariant &argument) {
    if (!_handler) {
        throw NotImplementedError(
            QStringLiteral("No handler for method %1 on channel %2").arg(method, _name));
    }
    // Copied, so a handler that replaces itself is not destroyed while it runs.
    const Handler handler = _handler;
    return handler(method, argument);
}

ShareChannel::ShareChannel(MethodChannel &channel)
    : _channel(&channel) {}

void ShareChannel::listen(ShareCallbacks callbacks) const {
    if (!callbacks.onText && !callbacks.onImage) {
        _channel->setMethodCallHandler({});
        return;
    }
    _channel->setMethodCallHandler(
        [callbacks = std::move(callbacks)](const QString &method, const QVariant &argument) {
            if (method == kOnShared) {
                _dispatch(argument, callbacks);
            }
            return QVariant();
        });
}

QCoro::Task<> ShareChannel::initial(ShareCallbacks callbacks) const {
    QVariant payload;
    try {
        payload = co_await _channel->invokeMethod(kGetInitialText);
    } catch (const NotImplementedError &) {
        co_return;
    } catch (const PlatformError &) {
        co_return;
    }
    _dispatch(payload, callbacks);
}

QCoro::Task<std::optional<SharedImage>> ShareChannel::readClipImage() const {
    try {
        const QVariant result = co_await _channel->invokeMethod(kReadClipImage);
        const std::optional<QVariantMap> map = asMap(result);
        if (!map) {
            co_return std::nullopt;
        }
        const std::optional<QByteArray> bytes = bytesOf(*map);
        if (!bytes || bytes->isEmpty()) {
            co_return std::nullopt;
        }
        co_return SharedImage{*bytes, mimeOf(*map)};
    } catch (...) {
        // Reading the clipboard through native code is a best effort: any failure
        // means there is no image to take from it.
        co_return std::nullopt;
    }
}

void ShareChannel::_dispatch(const QVariant &payload, const ShareCallbacks &callbacks) {
    if (payload.typeId() == QMetaType::QString) {
        const QString text = payload.toString();
        if (!text.isEmpty() && callbacks.onText) {
            callbacks.onText(text);
        }
        return;
    }
    if (const std::optional<QVariantMap> map = asMap(payload)) {
        const std::optional<QByteArray> bytes = bytesOf(*map);
        const QString mime = mimeOf(*map);
        if (bytes && callbacks.onImage) {
            callbacks.onImage(*bytes, mime);
        }
    }
}

} // namespace dovrel
