#pragma once

#include "core/models/errors.h"

#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace dovrel {

/// A response whose status was not the one asked for. The message names the status; the
/// URI stays with the error for the log.
class HttpError : public Error {
public:
    HttpError(QString message, int status, QUrl uri)
        : Error(std::move(message))
        , _status(status)
        , _uri(std::move(uri)) {}
    int status() const { return _status; }
    const QUrl &uri() const { return _uri; }

private:
    int _status;
    QUrl _uri;
};

/// The transport failed or was refused: no connection, TLS, too many redirects, a
/// broken body, plain http to another computer, a redirect off the origin.
class NetworkError : public Error {
public:
    using Error::Error;
};

/// Redirects an update request follows at most.
inline constexpr int maxUpdateRedirects = 5;

/// The port a URI reaches: its own, else its scheme's default (0 when it has none).
[[nodiscard]] int effectivePort(const QUrl &uri);

/// Whether two URIs have the same scheme, host and effective port.
[[nodiscard]] bool isSameOrigin(const QUrl &a, const QUrl &b);

/// "scheme://host:port" of a URI, the port the effective one.
[[nodiscard]] QString originOf(const QUrl &uri);

/// Whether a host name is this computer: "localhost", 127.0.0.0/8 or ::1.
[[nodiscard]] bool isLoopbackHost(const QString &host);

/// Why a URI may not carry update traffic, or nothing when it may. Updates travel over
/// https; plain http only to this computer, where nobody sits between the two ends.
[[nodiscard]] std::optional<QString> transportRefusal(const QUrl &uri);

/// One GET of the update machinery: no extra headers and no time-out of its own;
/// redirects followed only while they stay on the origin of the first URI, at most
/// maxUpdateRedirects. A redirect that leaves the origin ends the request; refusal()
/// then says why. The reply is released with this object.
class UpdateGet {
public:
    /// Sends the request at once. The caller has checked transportRefusal first.
    UpdateGet(QNetworkAccessManager &http, const QUrl &uri);
    ~UpdateGet();
    UpdateGet(const UpdateGet &) = delete;
    UpdateGet &operator=(const UpdateGet &) = delete;

    QNetworkReply &reply() const { return *_reply; }
    /// Why a redirect was refused, once the reply has finished; nothing otherwise.
    [[nodiscard]] std::optional<QString> refusal() const;

private:
    QUrl _origin;
    QPointer<QNetworkReply> _reply;
};

/// The reply's HTTP status, 0 when none arrived.
[[nodiscard]] int httpStatus(const QNetworkReply &reply);

/// Whether a finished reply failed below HTTP (connection, TLS, redirects, proxy)
/// rather than with an HTTP status.
[[nodiscard]] bool isTransportFailure(const QNetworkReply &reply);

/// The transport failure of a finished reply as an error naming the URI.
[[nodiscard]] NetworkError networkErrorOf(const QNetworkReply &reply);

/// Ends a transfer from the event loop rather than from inside one of its own signals.
void abortLater(QNetworkReply &reply);

} // namespace dovrel
