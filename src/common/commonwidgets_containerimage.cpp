#include "common/commonwidgets_containerimage.h"

#include "foundation/shared.h"
#include "zelvorantcore/cloud/container_helper.h"

GetAvailableContainerImageVersionsThread::GetAvailableContainerImageVersionsThread(
    QObject *parent, std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg))
    , container_helper(ContainerHelper::create())
    , latest_suitable_image_v(QStringLiteral("latest"))
{
}

// A run still in progress uses the helper: it must end before the helper goes.
GetAvailableContainerImageVersionsThread::~GetAvailableContainerImageVersionsThread()
{
    stop_run();
}

void GetAvailableContainerImageVersionsThread::_run()
{
    const auto [suitable, possible] = container_helper->get_image_tags(AppDef::APP_VERSION);
    // The owners put these tags into a container pull command; refuse anything else.
    if (!ContainerHelper::is_valid_image_tag(suitable))
        throw ZLVError(QStringLiteral("Refused the container image tag \"%1\"").arg(suitable));
    if (possible && !ContainerHelper::is_valid_image_tag(*possible))
        throw ZLVError(QStringLiteral("Refused the container image tag \"%1\"").arg(*possible));
    latest_suitable_image_v = suitable;
    latest_possible_image_v = possible;
}
