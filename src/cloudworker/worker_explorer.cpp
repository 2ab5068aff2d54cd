// The explorer's requests on a Cloud Worker: folder listings in pages and script runs.

#include "workerservice.h"

#include "zelvorantcore/core_def.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <limits>

namespace {

constexpr int SCRIPT_TIME_LIMIT_MSEC = 30 * 60 * 1000;
// A script's output beyond this is cut: the answer travels in one message.
constexpr qsizetype MAX_SCRIPT_OUTPUT = 4 * 1024 * 1024;

QJsonObject answer_with(const OPResult &result)
{
    return QJsonObject{{QStringLiteral("op_result"), result.to_json()}};
}

QString output_text(QByteArray bytes)
{
    if (bytes.size() > MAX_SCRIPT_OUTPUT) {
        bytes.truncate(MAX_SCRIPT_OUTPUT);
        return QString::fromUtf8(bytes) + QStringLiteral("\n[output cut]");
    }
    return QString::fromUtf8(bytes);
}

} // namespace

QJsonObject WorkerService::_list_folder_page(const QJsonObject &body)
{
    // The page starts at the offset the previous page named; the folder is listed in one order.
    const int max_size = std::max(1, body.value(QStringLiteral("max_size")).toInt(1000));
    bool numeric = true;
    const QJsonValue token = body.value(QStringLiteral("starting_token"));
    const qsizetype start = token.isString() ? token.toString().toLongLong(&numeric) : 0;
    if (!numeric || start < 0)
        return answer_with(OPResult::fail(QStringLiteral("The listing's continuation token is not valid.")));
    QJsonObject whole_body = body;
    whole_body.insert(QStringLiteral("max_size"), std::numeric_limits<int>::max());
    QJsonObject answer = _list_folder(whole_body);
    const QJsonArray all = answer.value(QStringLiteral("meta_list")).toArray();
    if (all.isEmpty() && start == 0)
        return answer;
    QJsonArray page;
    for (qsizetype index = start; index < all.size() && page.size() < max_size; ++index)
        page.append(all.at(index));
    answer.insert(QStringLiteral("meta_list"), page);
    const qsizetype next = start + page.size();
    if (next < all.size())
        answer.insert(QStringLiteral("next_token"), QString::number(next));
    return answer;
}

QJsonObject WorkerService::_run_script(const QJsonObject &body)
{
    const QString script = resolve(body.value(QStringLiteral("script_path")).toString());
    if (!QFileInfo(script).isFile())
        return answer_with(OPResult::fail(QStringLiteral("\"%1\" is not a file on the Cloud Worker.")
                                              .arg(body.value(QStringLiteral("script_path")).toString())));
    if (body.value(QStringLiteral("run_as_sudo")).toBool())
        return answer_with(OPResult::fail(QStringLiteral("This Cloud Worker runs scripts without sudo.")));
    const QString interpreter = script.endsWith(QLatin1String(".py"), Qt::CaseInsensitive)
                                    ? QStringLiteral("python3")
                                    : QStringLiteral("/bin/sh");
    QProcess process;
    process.setProgram(interpreter);
    process.setArguments({script});
    process.setWorkingDirectory(QFileInfo(script).path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    process.setProcessEnvironment(environment);
    if (!body.value(QStringLiteral("wait_for_end")).toBool(true)) {
        if (!process.startDetached())
            return answer_with(OPResult::fail(QStringLiteral("The script could not be started.")));
        return answer_with(OPResult::ok(QStringLiteral("Script started.")));
    }
    process.start();
    if (!process.waitForStarted())
        return answer_with(OPResult::fail(QStringLiteral("The script could not be started.")));
    const bool ended = process.waitForFinished(SCRIPT_TIME_LIMIT_MSEC);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    const bool success = ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    QJsonObject answer = answer_with(
        success ? OPResult::ok()
                : OPResult::fail(ended ? QStringLiteral("The script ended with exit code %1.").arg(process.exitCode())
                                       : QStringLiteral("The script did not end within its time limit and was stopped.")));
    answer.insert(QStringLiteral("std_out"), output_text(process.readAllStandardOutput()));
    answer.insert(QStringLiteral("std_err"), output_text(process.readAllStandardError()));
    return answer;
}
