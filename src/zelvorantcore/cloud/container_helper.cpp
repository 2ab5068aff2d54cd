#include "zelvorantcore/cloud/container_helper.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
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

namespace {

struct EngineRun
{
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    QString start_error;
};

// Runs the engine program with its arguments, no shell, for at most ENGINE_TIMEOUT_MSEC.
EngineRun run_engine(const QString &program, const QStringList &arguments)
{
    EngineRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(ContainerHelper::ENGINE_TIMEOUT_MSEC)) {
        run.start_error = process.errorString();
        return run;
    }
    run.started = true;
    if (!process.waitForFinished(ContainerHelper::ENGINE_TIMEOUT_MSEC)) {
        run.timed_out = true;
        process.kill();
        process.waitForFinished(5000);
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QString display_name(const QString &engine)
{
    return engine == QLatin1String("podman") ? QStringLiteral("Podman") : QStringLiteral("Docker");
}

// The engine's last words on stderr, which say what went wrong ("Cannot connect to the Docker
// daemon ..."), one line and not too long.
QString engine_message(const EngineRun &run)
{
    const QStringList lines = QString::fromLocal8Bit(run.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString last;
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        last = it->trimmed();
        if (!last.isEmpty())
            break;
    }
    if (last.size() > 300)
        last = last.left(300) + QStringLiteral("…");
    return last;
}

// Why a finished run of the engine did not succeed, in the user's words.
QString failure_reason(const QString &engine, const EngineRun &run)
{
    if (!run.started)
        return QStringLiteral("%1 could not be started: %2").arg(display_name(engine), run.start_error);
    if (run.timed_out)
        return QStringLiteral("%1 did not answer within %2 seconds")
            .arg(display_name(engine))
            .arg(ContainerHelper::ENGINE_TIMEOUT_MSEC / 1000);
    const QString message = engine_message(run);
    return message.isEmpty() ? QStringLiteral("%1 ended with exit code %2").arg(display_name(engine)).arg(run.exit_code)
                             : message;
}

} // namespace

QString ContainerHelper::engine_name()
{
    const QString engine = core_conf_glbl().container__engine();
    return engine == QLatin1String("podman") ? engine : QStringLiteral("docker");
}

bool ContainerHelper::is_valid_repository(const QString &repository)
{
    // A registry host (with an optional port) and lower-case path components, as image
    // references name them; nothing a command line could take for an option or a second word.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]{1,5})?(/[a-z0-9]+([._-][a-z0-9]+)*)+")));
    return repository.size() <= 255 && pattern.match(repository).hasMatch();
}

QString ContainerHelper::image_repository()
{
    const QString stored = core_conf_glbl().container__image_repository().trimmed();
    return is_valid_repository(stored) ? stored : InstanceTemplate::IMAGE_PREFIX;
}

ContainerEngineStatus ContainerHelper::engine_status()
{
    ContainerEngineStatus status;
    status.engine = engine_name();
    const QString program = QStandardPaths::findExecutable(status.engine);
    if (program.isEmpty()) {
        status.state = ContainerEngineStatus::State::NotInstalled;
        status.reason = QStringLiteral("no program named \"%1\" was found").arg(status.engine);
        return status;
    }
    const EngineRun run = run_engine(program, {QStringLiteral("info")});
    if (run.started && !run.timed_out && run.exit_code == 0) {
        status.state = ContainerEngineStatus::State::Running;
        return status;
    }
    status.state = ContainerEngineStatus::State::NotAnswering;
    status.reason = failure_reason(status.engine, run);
    return status;
}

QStringList ContainerHelper::list_zlv_container_image_versions()
{
    const QString engine = engine_name();
    const QString program = QStandardPaths::findExecutable(engine);
    if (program.isEmpty())
        throw ZLVError(QStringLiteral("%1 is not installed: no program named \"%2\" was found")
                           .arg(display_name(engine), engine));
    const QString repository = image_repository();
    const EngineRun run = run_engine(
        program, {QStringLiteral("images"), QStringLiteral("--format"), QStringLiteral("{{.Repository}} {{.Tag}}"),
                  repository});
    if (!run.started || run.timed_out || run.exit_code != 0)
        throw ZLVError(QStringLiteral("Could not list the container images: ") + failure_reason(engine, run));
    QStringList versions;
    for (const QString &line : QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Only the worker's own repository; untagged images have no version to show.
        if (fields.size() != 2 || fields[0] != repository || !is_valid_image_tag(fields[1]))
            continue;
        if (!versions.contains(fields[1]))
            versions << fields[1];
    }
    return versions;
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
