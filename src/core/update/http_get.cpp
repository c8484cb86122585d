/*
 * Decides whether an update URI may be fetched, sends the GET with redirects held to the first
 * URI's origin, and sorts out how a finished reply failed. transportRefusal screens a URI first:
 * https is allowed anywhere, plain http only to a loopback host. UpdateGet then sends the request
 * under Qt's same-origin redirect policy, and refusal() turns the resulting insecure-redirect
 * error into a message that names the origin built by originOf. Once a reply has finished,
 * httpStatus, isTransportFailure and networkErrorOf classify it, and abortLater cancels a running
 * transfer from the event loop.
 */
#include "core/update/http_get.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace dovrel {

int effectivePort(const QUrl &uri) {
    const QString scheme = uri.scheme().toLower();
    int fallback = 0;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
        fallback = 80;
    } else if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
        fallback = 443;
    }
    return uri.port(fallback);
}

bool isSameOrigin(const QUrl &a, const QUrl &b) {
    return a.scheme().toLower() == b.scheme().toLower() &&
           a.host().toLower() == b.host().toLower() && effectivePort(a) == effectivePort(b);
}

QString originOf(const QUrl &uri) {
    return QStringLiteral("%1://%2:%3")
        .arg(uri.scheme().toLower(), uri.host().toLower())
        .arg(effectivePort(uri));
}

bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    // Only literal addresses count: a name other than localhost may resolve anywhere.
    const QHostAddress address(host);
    // A name that is not a literal address gives a null QHostAddress, so "myhost" is rejected here
    // even if it resolves to 127.0.0.1.
    return !address.isNull() && address.isLoopback();
}

std::optional<QString> transportRefusal(const QUrl &uri) {
    const QString scheme = uri.scheme().toLower();
    // User info is removed so that credentials written in the URI never appear in a message.
    const QString shown = uri.toDisplayString(QUrl::RemoveUserInfo);
    if (scheme == QLatin1String("https")) {
        return std::nullopt;
    }
    if (scheme == QLatin1String("http")) {
        if (isLoopbackHost(uri.host())) {
            return std::nullopt;
        }
        return QStringLiteral("refusing plain http to %1: updates need https unless the server "
                              "runs on this computer")
            .arg(shown);
    }
    // Every other scheme is refused, including the empty scheme of a relative URI.
    return QStringLiteral("refusing %1: updates are fetched over https only").arg(shown);
}

UpdateGet::UpdateGet(QNetworkAccessManager &http, const QUrl &uri)
    : _origin(uri) {
    QNetworkRequest request(uri);
    // Only the origin's own certificate vouches for what it serves: a redirect may not
    // hand the request to another server, port or scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxUpdateRedirects);
    _reply = http.get(request);
}

std::optional<QString> UpdateGet::refusal() const {
    if (!_reply || _reply->error() != QNetworkReply::InsecureRedirectError) {
        return std::nullopt;
    }
    // The Location header may be relative, so it is resolved against the reply's current URL
    // before it is shown.
    const QUrl target = _reply->header(QNetworkRequest::LocationHeader).toUrl();
    return QStringLiteral("refusing the redirect from %1 to %2: it leaves the origin %3")
        .arg(_reply->url().toDisplayString(QUrl::RemoveUserInfo),
             _reply->url().resolved(target).toDisplayString(QUrl::RemoveUserInfo),
             originOf(_origin));
}

UpdateGet::~UpdateGet() {
    if (_reply) {
        // Disconnecting first keeps the reply's remaining signals from reaching receivers while
        // deletion waits; deleteLater defers the delete, so the reply survives if this runs inside
        // one of its own signals.
        _reply->disconnect();
        _reply->deleteLater();
    }
}

int httpStatus(const QNetworkReply &reply) {
    // toInt gives 0 when the attribute is absent, as when no response arrived.
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isTransportFailure(const QNetworkReply &reply) {
    // Qt numbers transport and proxy failures below 200; content, protocol and server
    // errors (which come with a status) from 200 on.
    const int code = reply.error();
    // The lower bound excludes NoError, which is 0.
    return code > 0 && code < 200;
}

NetworkError networkErrorOf(const QNetworkReply &reply) {
    return NetworkError(QStringLiteral("%1 (%2)").arg(
        reply.errorString(), reply.url().toDisplayString(QUrl::RemoveUserInfo)));
}

void abortLater(QNetworkReply &reply) {
    // The reply is the context object, so Qt drops the queued call if the reply is destroyed
    // before the event loop runs it.
    QMetaObject::invokeMethod(
        &reply,
        [r = &reply] {
            // A reply that already failed finishes by itself.
            if (!r->isFinished() && r->error() == QNetworkReply::NoError) {
                r->abort();
            }
        },
        Qt::QueuedConnection);
}

} // namespace dovrel
