#pragma once

#include "common/commonwidgets_thread.h"

#include <QString>

#include <memory>
#include <optional>

class ContainerHelper;

// What the version check found: the newest tag that suits the running client, and a newer tag
// that does not suit it.
struct ContainerImageVersions
{
    QString latest_suitable_image_v = QStringLiteral("latest");
    std::optional<QString> latest_possible_image_v;
};

// Asks, in the background, which Cloud Worker image versions suit the running client: the
// newest suitable tag, and a newer tag that does not suit it. A failed run leaves "latest" and
// no newer tag. Tags are checked to be safe in a container pull command line.
// One job per check. The owner takes versions() by value in on_finished and frees the job there
// (deleteLater); anything that may run an event loop (a question) comes after that callback,
// since the job and its callback may be gone by then.
class GetAvailableContainerImageVersionsThread : public ZLVThread
{
    Q_OBJECT

public:
    explicit GetAvailableContainerImageVersionsThread(QObject *parent,
                                                      std::function<void()> on_finished = {},
                                                      QString success_msg = {}, QString error_msg = {});
    ~GetAvailableContainerImageVersionsThread() override;

    ContainerImageVersions versions() const { return {latest_suitable_image_v, latest_possible_image_v}; }

    // Made with the job on the GUI thread; used only by the run.
    std::unique_ptr<ContainerHelper> container_helper;
    // Written by the run, read by the owner's finish callback.
    QString latest_suitable_image_v;
    std::optional<QString> latest_possible_image_v;

protected:
    void _run() override;
};
