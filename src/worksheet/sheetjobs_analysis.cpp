/*
 * Sends the Cloud Worker one request for a data profile and keeps its answer in op_result. The
 * UUID is made in the constructor, so the page can note it before the job starts.
 */
#include "sheetjobs_analysis.h"

#include "zelvorantcore/protocol/api_def_sheet.h"

#include <QUuid>

CreateProfileThread::CreateProfileThread(QObject *parent, WorksheetManagerPtr wsm,
                                         const QString &ws_to_profilepage_name, const QString &profile_title,
                                         bool compare_to_original, std::function<void()> on_finished,
                                         QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    ws_to_profilepage_name(ws_to_profilepage_name),
    profile_title(profile_title),
    compare_to_original(compare_to_original),
    profile_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces))
{}

void CreateProfileThread::_run()
{
    CreateProfileRequest request;
    request.profile_uuid = profile_uuid;
    request.profile_title = profile_title;
    request.compare_to_original = compare_to_original;
    // ws_to_profilepage_name is not part of the request: it only travels with the job, for use
    // after it has ended.
    op_result = wsm->api_manager.get_op_result(request, wsm->webs_client);
}
