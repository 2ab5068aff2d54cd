#pragma once

// How the dialogs below the explorer's layer open the modal explorer: the shell installs a
// runner built on the real explorer dialog; tests install a scripted one. GUI thread only.

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

struct DialogExploreRequest
{
    // A data source to read (true) or a destination to write (false).
    bool select_input = false;
    QString ok_button_text;
    // The region to open on; none for every region.
    std::shared_ptr<CloudRegion> region;
};

struct DialogExploreAnswer
{
    ConnConfPtr conn_conf;
    std::shared_ptr<CloudRegion> region;
    std::shared_ptr<CloudNode> node;
    EngConfPtr eng_conf;
    SamplingSettingsPtr sampling_settings;
};

class DialogExplorer
{
public:
    using Runner = std::function<std::optional<DialogExploreAnswer>(QWidget *parent, const DialogExploreRequest &)>;

    DialogExplorer() = delete;

    // Runs the explorer modally over `parent`; no answer when the user cancelled. Without an
    // installed runner the user is told the explorer cannot be opened.
    static std::optional<DialogExploreAnswer> run(QWidget *parent, const DialogExploreRequest &request);
    // Installs a runner (empty: none) and returns the one it replaces.
    static Runner install(Runner runner);
};
