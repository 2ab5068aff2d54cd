#pragma once

// The worker's side of the code page's test: the code runs on a sample of the worksheet, which
// stays as it was.

#include "zelvorantcore/protocol/api_def_code.h"

#include <QJsonObject>

class WorksheetManager;

namespace worker_testcode {

// The answer to a test: the result table as base64 of CSV, and the message and console output
// of the run; a failure of the code is the answer's failure.
QJsonObject test_code(const WorksheetManager &wsm, const TestCodeRequest &request);

} // namespace worker_testcode
