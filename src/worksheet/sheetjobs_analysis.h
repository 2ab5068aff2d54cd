#pragma once

// The data profile job: the Cloud Worker writes the profile. Included by sheetjobs.h.

#include "common/commonwidgets_thread.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QString>

// Asks the worksheet's Cloud Worker to write a data profile under profile_uuid, a fresh UUID
// made with the job, readable as soon as the job exists.
class CreateProfileThread : public ZLVThread
{
    Q_OBJECT

public:
    CreateProfileThread(QObject *parent, WorksheetManagerPtr wsm, const QString &ws_to_profilepage_name,
                        const QString &profile_title, bool compare_to_original = false,
                        std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QString ws_to_profilepage_name;
    const QString profile_title;
    const bool compare_to_original;
    const QString profile_uuid;

protected:
    void _run() override;
};
