// The text-to-code service of a Kubernetes-based service region.
#include "api_k8s.h"

#include "cloud_def.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// Used twice in post_json: as the request's transfer timeout and, with one second added, as the
// limit on the whole wait.
constexpr int GPT_TIMEOUT_MSEC = 30000;

// A service address as the user typed it: without a scheme, this computer's loopback speaks
// plain HTTP and every other host HTTPS.
QUrl service_url(const QString &host_url, const QString &path)
{
    QString base = host_url.trimmed();
    // The paths given to this function begin with a slash, so one left at the end of the address
    // would be doubled.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!base.contains(QLatin1String("://"))) {
        // Cuts at the first colon, then at the first slash: "localhost:8080/x" gives "localhost"
        // and so plain HTTP.
        const QString host = base.section(QLatin1Char(':'), 0, 0).section(QLatin1Char('/'), 0, 0);
        const bool loopback = host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
        base = (loopback ? QStringLiteral("http://") : QStringLiteral("https://")) + base;
    }
    return QUrl(base + path);
}

// A status of 0 means that no HTTP answer came, and error then says why. For any HTTP status, 401
// or 500 included, error stays empty. The body is an empty object when the reply was not a JSON
// object.
struct HttpAnswer
{
    int status = 0;
    QJsonObject body;
    QString error;
};

// One blocking JSON exchange; runs its own event loop, so call it from a job's thread.
HttpAnswer post_json(const QUrl &url, const QJsonObject &body, const QString &bearer = {})
{
    // Declared before the reply, so that the reply is deleted first; the manager is its QObject
    // parent and would otherwise delete it a second time.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    request.setTransferTimeout(GPT_TIMEOUT_MSEC);
    std::unique_ptr<QNetworkReply> reply(manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The transfer timeout counts time without progress, so a reply that trickles in could outlast
    // it. This timer ends the wait after 31 seconds in total, and with the loop as its context it
    // cannot fire once the loop is gone.
    QTimer::singleShot(GPT_TIMEOUT_MSEC + 1000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer;
    if (!reply->isFinished()) {
        answer.error = QStringLiteral("The service did not answer in time");
        return answer;
    }
    // Without an HTTP answer the attribute is an invalid variant, which toInt() turns into 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    if (doc.isObject())
        answer.body = doc.object();
    if (answer.status == 0)
        answer.error = reply->errorString();
    return answer;
}

// Prefers the transport error, then the service's own "error" string, then the bare number: a 503
// with an HTML body gives "HTTP status 503".
QString error_text(const HttpAnswer &answer)
{
    if (!answer.error.isEmpty())
        return answer.error;
    const QString said = answer.body.value(QStringLiteral("error")).toString();
    return said.isEmpty() ? QStringLiteral("HTTP status %1").arg(answer.status) : said;
}

} // namespace

// Makes two exchanges in turn: the refresh token buys an access token, which then authorizes the
// code request. Each may block for up to 31 seconds, so a call can take about a minute. Failures
// come back in the OPResult beside an empty string.
std::pair<QString, OPResult> K8sConsoleClient::gpt_get_code(const QString &user_query, const QString &code_language,
                                                            const QString &sample_data)
{
    if (!_k8s_config)
        return {QString(), OPResult::fail(QStringLiteral("This region is not a Kubernetes service region."))};
    try {
        const HttpAnswer tokens = post_json(service_url(_k8s_config->host_url, QStringLiteral("/api/v1/auth/refresh")),
                                            {{QStringLiteral("refresh_token"), k8s_token_manager.refresh_token}});
        if (tokens.status != 200)
            return {QString(), OPResult::fail(QStringLiteral("Could not log in to the AI service"), error_text(tokens))};
        const QString renewed = tokens.body.value(QStringLiteral("refresh_token")).toString();
        if (!renewed.isEmpty()) {
            k8s_token_manager.refresh_token = renewed;
            // The service hands out a new refresh token with each renewal and may retire the old
            // one: the region's login keeps the new one for its next call.
            if (const auto k8s_region = std::dynamic_pointer_cast<K8sRegion>(_region); k8s_region && k8s_region->k8s_config)
                k8s_region->k8s_config->refresh_token = renewed;
        }
        // The access token serves this one request and is not stored; the next call fetches
        // another.
        const HttpAnswer answer = post_json(service_url(_k8s_config->host_url, QStringLiteral("/api/v1/gpt/code")),
                                            {{QStringLiteral("user_query"), user_query},
                                             {QStringLiteral("code_language"), code_language},
                                             {QStringLiteral("sample_data"), sample_data}},
                                            tokens.body.value(QStringLiteral("access_token")).toString());
        if (answer.status != 200)
            return {QString(), OPResult::fail(QStringLiteral("The AI service could not write code"), error_text(answer))};
        // Tests the type instead of the text, so an empty string counts as code while a missing or
        // null member is a failure.
        const QJsonValue code = answer.body.value(QStringLiteral("code"));
        if (!code.isString())
            return {QString(), OPResult::fail(QStringLiteral("The AI service sent an answer without code"))};
        return {code.toString(), OPResult::ok()};
    } catch (const std::exception &) {
        return {QString(), OPResult::from_exception()};
    }
}
