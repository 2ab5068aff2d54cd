// The explorer's requests on a Cloud Worker: folder listings in pages.

#include "workerservice.h"

#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/base/core_def.h"

#include <algorithm>

QJsonObject WorkerService::_list_folder_page(const GetObjectStorageMetaRequest &request)
{
    // The page starts at the offset the previous page named; the folder is listed in one order.
    const int max_size = std::max(1, request.max_size);
    bool numeric = true;
    const qsizetype start = request.starting_token ? request.starting_token->toLongLong(&numeric) : 0;
    if (!numeric || start < 0)
        return OPResultResponse(OPResult::fail(QStringLiteral("The listing's continuation token is not valid."))).to_json();
    const QList<ObjectStorageMeta> all = _list_folder(request);
    GetObjectStorageMetaPageResponse answer;
    answer.op_result = OPResult::ok();
    for (qsizetype index = start; index < all.size() && answer.meta_list.size() < max_size; ++index)
        answer.meta_list << all.at(index);
    const qsizetype next = start + answer.meta_list.size();
    if (next < all.size())
        answer.next_token = QString::number(next);
    return answer.to_json();
}
