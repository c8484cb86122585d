#pragma once

#include "core/models/errors.h"

#include <QNetworkRequest>
#include <QUrl>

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

/// The transport failed: no connection, TLS, too many redirects, a broken body.
class NetworkError : public Error {
public:
    using Error::Error;
};

/// Redirects an update request follows at most.
inline constexpr int maxUpdateRedirects = 5;

/// A plain GET for the update machinery: no extra headers and no time-out of its own;
/// redirects followed (never from https down to http), at most maxUpdateRedirects.
[[nodiscard]] QNetworkRequest updateGetRequest(const QUrl &uri);

/// The reply's HTTP status, 0 when none arrived.
[[nodiscard]] int httpStatus(const QNetworkReply &reply);

/// Whether a finished reply failed below HTTP (connection, TLS, redirects, proxy)
/// rather than with an HTTP status.
[[nodiscard]] bool isTransportFailure(const QNetworkReply &reply);

/// The transport failure of a finished reply as an error naming the URI.
[[nodiscard]] NetworkError networkErrorOf(const QNetworkReply &reply);

} // namespace dovrel
