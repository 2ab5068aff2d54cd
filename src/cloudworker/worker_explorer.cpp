// The explorer's requests on a Cloud Worker: folder listings in pages.

#include "workerservice.h"

#include "zelvorantcore/base/core_def.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <limits>

namespace {

QJsonObject answer_with(const OPResult &result)
{
    return QJsonObject{{QStringLiteral("op_result"), result.to_json()}};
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

