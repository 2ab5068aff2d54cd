/*
 * Calls a Kubernetes-based service over HTTP with JSON bodies and keeps the login tokens current.
 * exchange() sends one request and blocks until an answer or the time-out; take_tokens() stores
 * what a login or renewal returned, and authorized() adds the access token and renews it when the
 * service refuses. Failures travel as exceptions up to the K8sConsoleClient methods that return an
 * OPResult, which catch them there. The K8sTokenManager passed along is shared state: a call may
 * replace its tokens, so the refresh token must be read from it afterwards, not from an earlier
 * copy.
 */
#include "api_k8s.h"

#include "cloud_def.h"
#include "cloud_provider.h"
#include "zelvorantcore/base/origin_redirects.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <atomic>

QJsonObject K8sConfig::to_json() const
{
    QJsonObject json{{QStringLiteral("host_url"), host_url},
                     {QStringLiteral("email"), email},
                     {QStringLiteral("refresh_token"), refresh_token},
                     {QStringLiteral("cluster_name"), cluster_name},
                     {QStringLiteral("region_name"), region_name}};
    // The key is left out when no password is kept; from_json() reads a missing key as an empty
    // string, so the round trip gives the same fields.
    if (!_password.isEmpty())
        json.insert(QStringLiteral("password"), _password);
    return json;
}

std::shared_ptr<K8sConfig> K8sConfig::from_json(const QJsonObject &json)
{
    auto config = std::make_shared<K8sConfig>();
    config->host_url = json.value(QStringLiteral("host_url")).toString();
    config->email = json.value(QStringLiteral("email")).toString();
    config->refresh_token = json.value(QStringLiteral("refresh_token")).toString();
    config->cluster_name = json.value(QStringLiteral("cluster_name")).toString();
    config->region_name = json.value(QStringLiteral("region_name")).toString();
    config->_password = json.value(QStringLiteral("password")).toString();
    return config;
}

// ---- the service's HTTP interface ------------------------------------------------------------

static constexpr int DEFAULT_TIMEOUT_MSEC = 30000;
// Atomic, so one thread may set it while calls run in others; an exchange reads it once, before it
// sends.
static std::atomic<int> timeout_msec{DEFAULT_TIMEOUT_MSEC};

int k8s_request_timeout_msec()
{
    return timeout_msec.load();
}

void set_k8s_request_timeout_msec(int msec)
{
    timeout_msec.store(msec > 0 ? msec : DEFAULT_TIMEOUT_MSEC);
}

// A true result lets k8s_service_address() choose plain http, so doubtful names must give false.
// The host comes without its port, and IPv6 only in brackets.
static bool is_loopback_host(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("[::1]"))
        return true;
    // Dotted IPv4 only: "127.1" or "127.0.0.1.nip.io" are names to resolve, not loopback.
    if (host.count(QLatin1Char('.')) != 3)
        return false;
    const QHostAddress address(host);
    return address.protocol() == QAbstractSocket::IPv4Protocol && address.isLoopback();
}

QString k8s_service_address(const QString &host_url)
{
    static const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
    if (scheme.match(host_url).hasMatch())
        return host_url;
    // The host: up to the port or the path; a bracketed IPv6 address keeps its brackets.
    QString host = host_url.section(QLatin1Char('/'), 0, 0);
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype end = host.indexOf(QLatin1Char(']'));
        host = end < 0 ? host : host.left(end + 1);
    } else {
        host = host.section(QLatin1Char(':'), 0, 0);
    }
    return (is_loopback_host(host) ? QStringLiteral("http://") : QStringLiteral("https://")) + host_url;
}

namespace {

QString unreachable_text()
{
    return QStringLiteral("The Kubernetes service cannot be reached from this computer.");
}

// The body is empty when the service sent something other than a JSON object, so lookups in it
// give empty strings.
struct Answer
{
    int status = 0;
    QJsonObject body;
};

// One exchange; a service that does not answer within the time-out is unreachable.
Answer exchange(const QString &host_url, const char *verb, const QString &path, const QJsonObject &body,
                const QString &bearer = {})
{
    QString base = k8s_service_address(host_url);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl url(base + path);
    if (!url.isValid() || url.host().isEmpty())
        throw ZLVError(QStringLiteral("The service address is not valid: ") + host_url);

    // Made for each call, so it belongs to the thread that blocks here. It is declared before the
    // reply, which is therefore destroyed first.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    const int timeout = k8s_request_timeout_msec();
    request.setTransferTimeout(timeout);
    // A password, a refresh token or a bearer token goes to the named service only.
    std::unique_ptr<QNetworkReply> reply(origin_redirects::send(
        manager, request, verb, qstrcmp(verb, "GET") == 0 ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact)));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A second limit, on the whole exchange: the transfer time-out starts over while data flows,
    // this one does not. At the default 30000 ms it ends the loop after 31000 ms; the extra second
    // lets the transfer time-out act first.
    QTimer::singleShot(timeout + 1000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        throw ZLVError(unreachable_text());
    }
    if (const QString refused = origin_redirects::refusal(*reply); !refused.isEmpty())
        throw ZLVError(refused);
    // An answer with an error status is still an answer: 404 or 500 goes back to the caller to
    // judge. Only a reply with no status counts as unreachable.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw ZLVError(unreachable_text());
    return {status.toInt(), QJsonDocument::fromJson(reply->readAll()).object()};
}

QString error_text(const Answer &answer)
{
    const QString error = answer.body.value(QStringLiteral("error")).toString();
    return error.isEmpty() ? QStringLiteral("The Kubernetes service answered with status %1.").arg(answer.status)
                           : error;
}

K8sAuthToken take_tokens(K8sTokenManager &tokens, const Answer &answer)
{
    // Tested before the general case, so a refused login keeps its own exception type.
    if (answer.status == 401)
        throw K8sRefusedError(error_text(answer));
    if (answer.status != 200)
        throw K8sServiceError(error_text(answer), answer.status);
    const QString access = answer.body.value(QStringLiteral("access_token")).toString();
    const QString refresh = answer.body.value(QStringLiteral("refresh_token")).toString();
    // Both tokens must be there before either is stored, so a bad answer leaves the manager with
    // the pair it had.
    if (access.isEmpty() || refresh.isEmpty())
        throw ZLVError(QStringLiteral("The Kubernetes service sent an unexpected answer."));
    tokens.access_token = access;
    tokens.refresh_token = refresh;
    return {access, refresh};
}

// A call with the access token. A refused answer renews the tokens once with the stored
// refresh token and asks again; a second refusal is the caller's refused login.
Answer authorized(K8sTokenManager &tokens, const char *verb, const QString &path, const QJsonObject &body = {})
{
    // Limits the renewals to one per call. With an access token held, the worst case is three
    // exchanges: ask, renew, ask again. Without one it is two, since the tokens were renewed first
    // and a 401 right after that is final.
    bool renewed = false;
    if (tokens.access_token.isEmpty()) {
        tokens.renew();
        renewed = true;
    }
    Answer answer = exchange(tokens.host_url, verb, path, body, tokens.access_token);
    if (answer.status == 401 && !renewed) {
        tokens.renew();
        answer = exchange(tokens.host_url, verb, path, body, tokens.access_token);
    }
    if (answer.status == 401)
        throw K8sRefusedError(error_text(answer));
    return answer;
}

OPResult failure_of_current_exception()
{
    return k8s_failure_of_current_exception();
}

OPResult result_of(const Answer &answer)
{
    if (answer.status == 200)
        return OPResult::ok();
    return OPResult::fail(error_text(answer), {}, answer.status);
}

} // namespace

OPResult k8s_failure_of_current_exception(const QString &msg, bool exc_msg_in_details_only)
{
    OPResult result = OPResult::from_exception(msg, exc_msg_in_details_only);
    // Must run inside a catch handler: the bare throw raises the current exception again to learn
    // its type, and with none active the program would terminate. K8sRefusedError is caught here
    // too and gives 401; other exceptions keep the code from_exception() set.
    try {
        throw;
    } catch (const K8sServiceError &error) {
        result.error_code = error.status;
    } catch (...) {
    }
    return result;
}

K8sTokenManager::K8sTokenManager(const QString &host_url_, const QString &email_, const QString &password)
    : host_url(host_url_), email(email_), _password(password)
{
}

K8sAuthToken K8sTokenManager::login_with_credentials()
{
    const Answer answer = exchange(host_url, "POST", QStringLiteral("/api/v1/auth/login"),
                                   {{QStringLiteral("email"), email}, {QStringLiteral("password"), _password}});
    return take_tokens(*this, answer);
}

K8sAuthToken K8sTokenManager::renew()
{
    if (refresh_token.isEmpty())
        throw K8sRefusedError(QStringLiteral("There is no stored login to renew."));
    // Uses exchange() and not authorized(), which itself calls renew() and would recurse.
    const Answer answer = exchange(host_url, "POST", QStringLiteral("/api/v1/auth/refresh"),
                                   {{QStringLiteral("refresh_token"), refresh_token}});
    return take_tokens(*this, answer);
}

K8sClusterDefinition K8sConsoleClient::fetch_cluster_definition(K8sTokenManager &tokens)
{
    const Answer answer = authorized(tokens, "GET", QStringLiteral("/api/v1/cluster"));
    if (answer.status != 200)
        throw K8sServiceError(error_text(answer), answer.status);
    return {answer.body.value(QStringLiteral("name")).toString(),
            answer.body.value(QStringLiteral("region_name")).toString()};
}

OPResult K8sConsoleClient::change_password(const QString &email, const QString &old_password,
                                           const QString &new_password)
{
    try {
        return result_of(authorized(k8s_token_manager, "POST", QStringLiteral("/api/v1/auth/change-password"),
                                    {{QStringLiteral("email"), email},
                                     {QStringLiteral("old_password"), old_password},
                                     {QStringLiteral("new_password"), new_password}}));
    } catch (...) {
        return failure_of_current_exception();
    }
}

OPResult K8sConsoleClient::reset_password(const QString &email, const std::optional<QString> &temp_code,
                                          const std::optional<QString> &new_password)
{
    try {
        // The tests below are for presence, not content: an absent value leaves its key out of the
        // request, an empty one is sent.
        QJsonObject body{{QStringLiteral("email"), email}};
        if (temp_code)
            body.insert(QStringLiteral("temp_code"), *temp_code);
        if (new_password)
            body.insert(QStringLiteral("new_password"), *new_password);
        return result_of(exchange(k8s_token_manager.host_url, "POST", QStringLiteral("/api/v1/auth/reset-password"), body));
    } catch (...) {
        return failure_of_current_exception();
    }
}

K8sConsoleClient::K8sConsoleClient(const std::shared_ptr<CloudRegion> &region) : _region(region)
{
    // For a region of another kind, or one without a login, _k8s_config stays null, and the
    // methods that use it check that first. The copy also keeps the refresh token as it was at the
    // start, which gpt_get_code() compares to notice a renewal.
    if (const auto k8s_region = std::dynamic_pointer_cast<K8sRegion>(region); k8s_region && k8s_region->k8s_config) {
        _k8s_config = std::make_shared<K8sConfig>(*k8s_region->k8s_config);
        k8s_token_manager.host_url = _k8s_config->host_url;
        k8s_token_manager.email = _k8s_config->email;
        k8s_token_manager.refresh_token = _k8s_config->refresh_token;
    }
}

std::pair<std::optional<K8sClusterDefinition>, OPResult> K8sConsoleClient::get_cluster_definition()
{
    if (!_k8s_config)
        return {std::nullopt, OPResult::fail(QStringLiteral("This region is not a Kubernetes service region."))};
    try {
        const CloudProvider::ClusterAnswer answer = cloud_provider_for(_region)->get_cluster_definition(*_k8s_config);
        // The provider works with the copied login, so a token it hands back must be taken over
        // here, or the manager would go on with the old one.
        if (!answer.refresh_token.isEmpty())
            k8s_token_manager.refresh_token = answer.refresh_token;
        return {answer.definition, OPResult::ok()};
    } catch (...) {
        return {std::nullopt, failure_of_current_exception()};
    }
}

std::pair<QString, OPResult> K8sConsoleClient::gpt_get_code(const QString &user_query, const QString &code_language,
                                                            const QString &sample_data)
{
    if (!_k8s_config)
        return {QString(), OPResult::fail(QStringLiteral("This region is not a Kubernetes service region."))};
    try {
        const Answer answer = authorized(k8s_token_manager, "POST", QStringLiteral("/api/v1/gpt/code"),
                                         {{QStringLiteral("user_query"), user_query},
                                          {QStringLiteral("code_language"), code_language},
                                          {QStringLiteral("sample_data"), sample_data}});
        // The service hands out a new refresh token with each renewal and may retire the old
        // one: the region's login keeps the new one for its next call.
        if (k8s_token_manager.refresh_token != _k8s_config->refresh_token) {
            if (const auto k8s_region = std::dynamic_pointer_cast<K8sRegion>(_region); k8s_region && k8s_region->k8s_config)
                k8s_region->k8s_config->refresh_token = k8s_token_manager.refresh_token;
        }
        if (answer.status != 200)
            return {QString(), OPResult::fail(QStringLiteral("The AI service could not write code"), error_text(answer),
                                              answer.status)};
        const QJsonValue code = answer.body.value(QStringLiteral("code"));
        // A missing key or a value such as a number fails here; an empty string passes as code.
        if (!code.isString())
            return {QString(), OPResult::fail(QStringLiteral("The AI service sent an answer without code"))};
        return {code.toString(), OPResult::ok()};
    } catch (...) {
        return {QString(), failure_of_current_exception()};
    }
}
