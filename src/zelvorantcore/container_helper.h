#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The local container engine's side of Cloud Workers: which worker image versions exist.
// Made on any thread; its calls block and belong on a job's thread.
class ContainerHelper
{
public:
    ContainerHelper() = default;
    virtual ~ContainerHelper() = default;

    // The newest image tag that suits app_version ("latest" when none does), and a newer tag
    // that does not suit it, or none. Throws ZLVError when the tags cannot be listed.
    virtual std::pair<QString, std::optional<QString>> get_image_tags(const QString &app_version);

    // The worker image's published tags, from the registry's tag list named in core.conf
    // (container.image_tags_url). Throws ZLVError on a missing setting or a failed request.
    virtual QStringList list_image_tags();

    // Tags become part of a container pull command line: only these characters pass.
    static bool is_valid_image_tag(const QString &tag);

    // A tag suits the client when it carries the client's major and minor version.
    // Tags that are not versions, or that carry other characters, are ignored.
    static std::pair<QString, std::optional<QString>> choose_image_tags(const QStringList &tags,
                                                                       const QString &app_version);
};
