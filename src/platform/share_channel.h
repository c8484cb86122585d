#pragma once

#include "core/models/errors.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace dovrel {

/// The other side of a method channel has no implementation for a call (on the
/// desktop no native side exists), or the program has no handler for a native call.
class NotImplementedError : public Error {
public:
    using Error::Error;
};

/// The native side answered a call with an error of its own.
class PlatformError : public Error {
public:
    PlatformError(QString code, QString message)
        : Error(std::move(message))
        , _code(std::move(code)) {}
    const QString &code() const noexcept { return _code; }

private:
    QString _code;
};

/// The native end of a method channel, plugged in by the platform's integration.
class NativeSide {
public:
    virtual ~NativeSide() = default;

    /// Answers one call from the program. Throws NotImplementedError for a method it
    /// does not know and PlatformError for a failure it reports.
    virtual QCoro::Task<QVariant> handle(QString method, QVariant argument) = 0;
};

/// A named channel of method calls between the program and native code. A call is a
/// method name and one value: none (a null QVariant), a string, a byte array, a number,
/// a list or a string-keyed map. Lives on the interface thread and must outlive the
/// calls made through it.
class MethodChannel {
public:
    /// Answers a call from the native side; may throw, and the error reaches the caller.
    using Handler = std::function<QVariant(const QString &method, const QVariant &argument)>;

    explicit MethodChannel(QString name);

    [[nodiscard]] const QString &name() const noexcept { return _name; }

    /// Plugs in the native side (not owned); null unplugs it.
    void attachNative(NativeSide *native) { _native = native; }

    /// Calls the native side and waits for its answer. Throws NotImplementedError when
    /// no native side is plugged in, and whatever the native side throws.
    [[nodiscard]] QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {});

    /// Installs the handler for calls from the native side, replacing an earlier one;
    /// an empty handler removes it.
    void setMethodCallHandler(Handler handler) { _handler = std::move(handler); }
    [[nodiscard]] bool hasMethodCallHandler() const { return static_cast<bool>(_handler); }

    /// Entry point for the native side. Throws NotImplementedError when the program has
    /// no handler installed.
    QVariant callFromNative(const QString &method, const QVariant &argument);

private:
    QString _name;
    NativeSide *_native = nullptr;
    Handler _handler;
};

/// An image handed over by native code, with its MIME type ("image/*" when unknown).
struct SharedImage {
    QByteArray bytes;
    QString mime;
};

/// What to do with shared content; either may be left empty. They are started and not
/// waited for: one that has work to wait for starts it and returns.
struct ShareCallbacks {
    std::function<void(const QString &text)> onText{};
    std::function<void(const QByteArray &bytes, const QString &mime)> onImage{};
};

/// Text and images that other applications share into the program, and the clipboard
/// image that only native code can read, over the channel "dovrel/share". Keeps no
/// state besides the handler it installs on the channel. Where no native side answers,
/// initial() does nothing and readClipImage() gives none.
class ShareChannel {
public:
    /// The name the native side knows the channel by.
    [[nodiscard]] static QString channelName() { return QStringLiteral("dovrel/share"); }

    explicit ShareChannel(MethodChannel &channel);

    /// Delivers shares that arrive from now on to the callbacks. With neither callback
    /// the handler is removed.
    void listen(ShareCallbacks callbacks) const;

    /// Delivers the share that launched the program, if any. A missing native side and
    /// platform errors are absorbed; other errors (a malformed "mime" included) reach
    /// the caller.
    QCoro::Task<> initial(ShareCallbacks callbacks) const;

    /// The clipboard image as native code reads it, or none; never throws.
    [[nodiscard]] QCoro::Task<std::optional<SharedImage>> readClipImage() const;

private:
    friend class TstShareChannel;

    /// Hands one share payload to the matching callback. Throws TypeError for a map
    /// whose "mime" is present but not a string; anything else malformed is dropped.
    static void _dispatch(const QVariant &payload, const ShareCallbacks &callbacks);

    MethodChannel *_channel;
};

} // namespace dovrel
