#include "zelvorantcore/cloud/container_helper.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>

static constexpr int TAG_LIST_TIMEOUT_MSEC = 15000;

static QMutex &factory_mutex()
{
    static QMutex mutex;
    return mutex;
}

static std::function<std::unique_ptr<ContainerHelper>()> &factory()
{
    static std::function<std::unique_ptr<ContainerHelper>()> made;
    return made;
}

void ContainerHelper::set_factory(std::function<std::unique_ptr<ContainerHelper>()> made)
{
    QMutexLocker lock(&factory_mutex());
    factory() = std::move(made);
}

std::unique_ptr<ContainerHelper> ContainerHelper::create()
{
    QMutexLocker lock(&factory_mutex());
    return factory() ? factory()() : std::make_unique<ContainerHelper>();
}

bool ContainerHelper::container_is_running()
{
    return true;
}

QStringList ContainerHelper::list_zlv_container_image_versions()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringList() : QStringList{version};
}

bool ContainerHelper::is_valid_image_tag(const QString &tag)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_][A-Za-z0-9._-]{0,127}")));
    return pattern.match(tag).hasMatch();
}

std::pair<QString, std::optional<QString>> ContainerHelper::choose_image_tags(
    const QStringList &tags, const QString &app_version)
{
    const QVersionNumber app = QVersionNumber::fromString(app_version);
    QVersionNumber best_suitable;
    QString best_suitable_tag;
    QVersionNumber best_newer;
    QString best_newer_tag;
    for (const QString &tag : tags) {
        if (!is_valid_image_tag(tag))
            continue;
        qsizetype suffix = 0;
        const QVersionNumber version = QVersionNumber::fromString(tag, &suffix);
        // Only plain versions count; "latest" or "23.3.3-rc1" are not releases to offer.
        if (version.isNull() || suffix != tag.size())
            continue;
        const bool suits = version.majorVersion() == app.majorVersion()
                           && version.minorVersion() == app.minorVersion();
        if (suits) {
            if (best_suitable_tag.isEmpty() || version > best_suitable) {
                best_suitable = version;
                best_suitable_tag = tag;
            }
        } else if (QVersionNumber(version.majorVersion(), version.minorVersion())
                   > QVersionNumber(app.majorVersion(), app.minorVersion())) {
            if (best_newer_tag.isEmpty() || version > best_newer) {
                best_newer = version;
                best_newer_tag = tag;
            }
        }
    }
    std::pair<QString, std::optional<QString>> result{
        best_suitable_tag.isEmpty() ? QStringLiteral("latest") : best_suitable_tag, std::nullopt};
    if (!best_newer_tag.isEmpty())
        result.second = best_newer_tag;
    return result;
}

std::pair<QString, std::optional<QString>> ContainerHelper::get_image_tags(const QString &app_version)
{
    return choose_image_tags(list_image_tags(), app_version);
}

QStringList ContainerHelper::list_image_tags()
{
    const QString address = core_conf_glbl().container__image_tags_url().trimmed();
    if (address.isEmpty())
        throw ZLVError(QStringLiteral("No container image registry is configured"));
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        throw ZLVError(QStringLiteral("The container image registry address is not valid: ") + address);

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(TAG_LIST_TIMEOUT_MSEC);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(TAG_LIST_TIMEOUT_MSEC + 1000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished())
        throw ZLVError(QStringLiteral("The container image registry did not answer in time"));
    if (reply->error() != QNetworkReply::NoError)
        throw ZLVError(QStringLiteral("Could not list container image versions: ") + reply->errorString());

    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !doc.isObject()
        || !doc.object().value(QStringLiteral("tags")).isArray())
        throw ZLVError(QStringLiteral("The container image registry sent an unexpected answer"));
    QStringList tags;
    for (const QJsonValue &value : doc.object().value(QStringLiteral("tags")).toArray())
        if (value.isString())
            tags.append(value.toString());
    return tags;
}
