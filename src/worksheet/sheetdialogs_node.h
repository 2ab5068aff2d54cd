#pragma once

// The dialogs of the worksheet page's Cloud Worker, Excel and analysis commands: the Cloud Worker
// configuration. Each
// runs through ModalSeam::exec, so a test fills its fields and accepts it. GUI thread only.

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/ws.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class WorksheetManager;

enum class CloudWorkerConfigTask;

// Chooses the Cloud Worker of a worksheet and its sampling. OK, Reload and Replicate close it as
// accepted and call on_ok with the dialog (Reload and Replicate set their flag first); Cancel
// closes it without calling back.
class CloudWorkerConfigDialog : public QDialog
{
    Q_OBJECT

public:
    // The Cloud Workers offered; by default the running workers of this computer. Tests replace it.
    static std::function<QList<std::shared_ptr<CloudNode>>()> &node_lister();
    // The latest figures of a worker (memory, home, processes) as text, by instance id; any thread.
    static void set_node_figures(const QString &instance_id, const QString &figures);
    static QString node_figures(const QString &instance_id);

    CloudWorkerConfigDialog(QWidget *parent, std::function<void(CloudWorkerConfigDialog &)> on_ok, int parent_tab_id,
                            ConnConfPtr conn_conf, SamplingSettingsPtr sampling_settings,
                            CloudWorkerConfigTask task, std::shared_ptr<CloudNode> node = {},
                            std::optional<QString> worker_id = {});

    // The worker chosen, or none for "Please select". The page's own worker is offered as the
    // very object the page holds, so choosing it again is no change.
    std::shared_ptr<CloudNode> get_selected_node() const;
    // A copy of the settings with the dialog's edits.
    SamplingSettingsPtr get_selected_sampling_settings() const;

    const int parent_tab_id;
    ConnConfPtr conn_conf;
    const CloudWorkerConfigTask task;
    bool reload_requested = false;
    bool replicate_requested = false;

    QComboBox *node_combo = nullptr;
    QComboBox *technique_combo = nullptr;
    QSpinBox *sample_size_app_spin = nullptr;
    QPushButton *ok_button = nullptr;
    QPushButton *reload_button = nullptr;
    QPushButton *replicate_button = nullptr;
    QLabel *figures_label = nullptr;

private:
    void _finish(bool reload, bool replicate);

    std::function<void(CloudWorkerConfigDialog &)> _on_ok;
    SamplingSettingsPtr _sampling_settings;
    QList<std::shared_ptr<CloudNode>> _nodes;
    int _initial_technique = 0;
    int _initial_rows = 0;
};

