#pragma once

// Requests that carry a password, a token or a signature. Qt follows a redirect to any address
// by default and sends the same headers there (after a 307 or 308 the same body too), so these
// follow a redirect only within the request's own origin (scheme, host and port) and fail at
// the first one elsewhere.

#include <QByteArray>
#include <QString>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace origin_redirects {

// Sends `request` with `verb` and `body` (none for a GET without one). The reply is the
// caller's; it finishes with an error when the server redirected elsewhere (see refusal()).
QNetworkReply *send(QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &verb,
                    const QByteArray &body = {});
// The same with the body read from `body` (open, kept alive until the reply finishes).
QNetworkReply *send(QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &verb, QIODevice *body);

// Why a reply of send() ended at a redirect to another origin, naming both; empty otherwise.
QString refusal(const QNetworkReply &reply);

// "scheme://host:port", with the scheme's default port where the address gives none.
QString origin_of(const QUrl &url);

} // namespace origin_redirects
