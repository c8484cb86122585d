#include "core/update/http_get.h"

#include <QNetworkReply>

namespace dovrel {

QNetworkRequest updateGetRequest(const QUrl &uri) {
    QNetworkRequest request(uri);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxUpdateRedirects);
    return request;
}

int httpStatus(const QNetworkReply &reply) {
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isTransportFailure(const QNetworkReply &reply) {
    // Qt numbers transport and proxy failures below 200; content, protocol and server
    // errors (which come with a status) from 200 on.
    const int code = reply.error();
    return code > 0 && code < 200;
}

NetworkError networkErrorOf(const QNetworkReply &reply) {
    return NetworkError(QStringLiteral("%1 (%2)").arg(
        reply.errorString(), reply.url().toDisplayString(QUrl::RemoveUserInfo)));
}

} // namespace dovrel
