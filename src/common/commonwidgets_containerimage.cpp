#include "common/commonwidgets_containerimage.h"

#include "foundation/shared.h"
#include "zelvorantcore/cloud/container_helper.h"

GetAvailableContainerImageVersionsThread::GetAvailableContainerImageVersionsThread(
    QObject *parent, std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg))
    , container_helper(std::make_unique<ContainerHelper>())
    , latest_suitable_image_v(QStringLiteral("latest"))
{
    // Owners start one job per check and read it in their callback, which the base runs first
    // (both connections are queued, in this order); the finished job then frees itself.
    connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::QueuedConnection);
}

GetAvailableContainerImageVersionsThread::~GetAvailableContainerImageVersionsThread() = default;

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
