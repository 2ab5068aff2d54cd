#pragma once

// The worker's side of a worksheet page's requests beyond its steps: the data profile.

#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class WorksheetManager;

namespace worker_sheet {

// Writes an HTML report of the worksheet's data (and, when asked, of how it differs from the
// data as first loaded) to the profile's path in the home. `resolve` turns a path as requests
// name it into the file inside the home (WorkerService::resolve), the real path of `home`.
QJsonObject create_profile(const WorksheetManager &wsm, const CreateProfileRequest &request,
                           const std::function<QString(const QString &)> &resolve, const QString &home);

// The report itself; `title` is shown as text, never as markup.
QString profile_html(const QString &title, const DataFrame &df, const DataFrame *original);

} // namespace worker_sheet
