#include "origin_redirects.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

namespace origin_redirects {

namespace {

constexpr char REFUSED_PROPERTY[] = "zlv_refused_redirect";

QNetworkRequest guarded(QNetworkRequest request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    return request;
}

QNetworkReply *watched(QNetworkReply *reply)
{
    const QString origin = origin_of(reply->request().url());
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl &target) {
        if (origin_of(target) == origin) {
            emit reply->redirectAllowed();
            return;
        }
        reply->setProperty(REFUSED_PROPERTY,
                           QStringLiteral("The server %1 redirected the request to another address (%2). It was not "
                                          "followed, so that what the request carries goes to no other server.")
                               .arg(origin, origin_of(target)));
        reply->abort();
    });
    return reply;
}

} // namespace

QString origin_of(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    int default_port = -1;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        default_port = 80;
    else if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        default_port = 443;
    return QStringLiteral("%1://%2:%3").arg(scheme, url.host().toLower()).arg(url.port(default_port));
}

QNetworkReply *send(QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &verb,
                    const QByteArray &body)
{
    request = guarded(std::move(request));
    if (verb == "GET" && body.isEmpty())
        return watched(manager.get(request));
    return watched(manager.sendCustomRequest(request, verb, body));
}

QNetworkReply *send(QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &verb, QIODevice *body)
{
    // A custom HEAD waits for the body its length announces, until the server drops the connection.
    if (verb == "HEAD" && !body)
        return watched(manager.head(guarded(std::move(request))));
    return watched(manager.sendCustomRequest(guarded(std::move(request)), verb, body));
}

QString refusal(const QNetworkReply &reply)
{
    return reply.property(REFUSED_PROPERTY).toString();
}

} // namespace origin_redirects
