#include "sheetdialogs_node.h"

#include "foundation/modalseam.h"

#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/sheets/wsm.h"

#include "sheetpage.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QHash>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

const QStringList TECHNIQUES{QString::fromLatin1(SamplingSettings::ALL), QString::fromLatin1(SamplingSettings::TOP),
                             QString::fromLatin1(SamplingSettings::RANDOM),
                             QString::fromLatin1(SamplingSettings::BOTTOM)};

QString task_hint(CloudWorkerConfigTask task)
{
    switch (task) {
    case CloudWorkerConfigTask::UPLOAD_TO_CLOUD:
        return QStringLiteral("Choose the Cloud Worker to upload this worksheet's data to.");
    case CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE:
        return QStringLiteral("Choose the Cloud Worker that loads the data from its original source.");
    case CloudWorkerConfigTask::CHANGE_NODE:
        return QStringLiteral("Choose another Cloud Worker for this worksheet.");
    case CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS:
    case CloudWorkerConfigTask::CHANGE_ENGINE:
        return QStringLiteral("Change how many rows this worksheet shows.");
    case CloudWorkerConfigTask::REPLICATE:
        return QStringLiteral("Replicate opens a copy of this worksheet beside it.");
    case CloudWorkerConfigTask::CHANGE_DATA_SOURCE:
    case CloudWorkerConfigTask::VIEW_NODE_DETAILS:
    case CloudWorkerConfigTask::DEFAULT:
        break;
    }
    return QStringLiteral("The Cloud Worker this worksheet runs on.");
}

} // namespace

// --- CloudWorkerConfigDialog ---------------------------------------------------------------------

std::function<QList<std::shared_ptr<CloudNode>>()> &CloudWorkerConfigDialog::node_lister()
{
    static std::function<QList<std::shared_ptr<CloudNode>>()> lister = [] {
        QList<std::shared_ptr<CloudNode>> nodes;
        try {
            for (const LocalWorker &worker : ContainerHelper().list_workers()) {
                if (worker.running)
                    nodes << worker.to_node();
            }
        } catch (const std::exception &) {
            // No worker folder yet: no workers to offer.
        }
        return nodes;
    };
    return lister;
}

namespace {

QMutex figures_mutex;
QHash<QString, QString> figures_by_node; // guarded by figures_mutex

} // namespace

void CloudWorkerConfigDialog::set_node_figures(const QString &instance_id, const QString &figures)
{
    QMutexLocker lock(&figures_mutex);
    figures_by_node.insert(instance_id, figures);
}

QString CloudWorkerConfigDialog::node_figures(const QString &instance_id)
{
    QMutexLocker lock(&figures_mutex);
    return figures_by_node.value(instance_id);
}

CloudWorkerConfigDialog::CloudWorkerConfigDialog(QWidget *parent, std::function<void(CloudWorkerConfigDialog &)> on_ok,
                                                 int parent_tab_id, ConnConfPtr conn_conf,
                                                 SamplingSettingsPtr sampling_settings, CloudWorkerConfigTask task,
                                                 std::shared_ptr<CloudNode> node, std::optional<QString> worker_id) :
    QDialog(parent),
    parent_tab_id(parent_tab_id),
    conn_conf(std::move(conn_conf)),
    task(task),
    _on_ok(std::move(on_ok)),
    _sampling_settings(sampling_settings ? sampling_settings : SamplingSettings::create_default_instance())
{
    setObjectName(QStringLiteral("CloudWorkerConfigDialog"));
    setWindowTitle(QStringLiteral("Cloud Worker"));
    auto *layout = new QVBoxLayout(this);
    auto *hint = new QLabel(task_hint(task), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto *form = new QFormLayout();
    layout->addLayout(form);
    form->addRow(QStringLiteral("Data source:"),
                 new QLabel(this->conn_conf ? this->conn_conf->friendly_long_desc() : QStringLiteral("none"), this));

    node_combo = new QComboBox(this);
    node_combo->setObjectName(QStringLiteral("node_combo"));
    node_combo->addItem(QStringLiteral("Please select"));
    _nodes.append(nullptr);
    bool own_listed = false;
    for (const std::shared_ptr<CloudNode> &listed : node_lister()()) {
        // The page's own worker stays the object the page holds.
        const bool own = node && !node->instance_id.isEmpty() && listed->instance_id == node->instance_id;
        own_listed = own_listed || own;
        _nodes.append(own ? node : listed);
        node_combo->addItem(listed->name.isEmpty() ? listed->instance_id : listed->name);
    }
    if (node && !own_listed) {
        _nodes.append(node);
        node_combo->addItem(node->name.isEmpty() ? node->instance_id : node->name);
    }
    form->addRow(QStringLiteral("Cloud Worker:"), node_combo);
    figures_label = new QLabel(this);
    figures_label->setObjectName(QStringLiteral("figures_label"));
    form->addRow(QStringLiteral("Figures:"), figures_label);
    const auto show_figures = [this] {
        const std::shared_ptr<CloudNode> chosen = get_selected_node();
        const QString figures = chosen ? node_figures(chosen->instance_id) : QString();
        figures_label->setText(figures.isEmpty() ? QStringLiteral("-") : figures);
    };
    connect(node_combo, &QComboBox::currentIndexChanged, this, show_figures);
    if (node)
        node_combo->setCurrentIndex(int(_nodes.indexOf(node)));
    else if (_nodes.size() == 2
             && (task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD || task == CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE))
        node_combo->setCurrentIndex(1); // the one worker there is
    show_figures();
    if (worker_id)
        form->addRow(QStringLiteral("Worker process:"), new QLabel(*worker_id, this));

    technique_combo = new QComboBox(this);
    technique_combo->setObjectName(QStringLiteral("technique_combo"));
    technique_combo->addItems(TECHNIQUES);
    for (int i = 0; i < TECHNIQUES.size(); ++i) {
        if (TECHNIQUES[i].compare(_sampling_settings->sampling_technique, Qt::CaseInsensitive) == 0)
            technique_combo->setCurrentIndex(i);
    }
    form->addRow(QStringLiteral("Sampling:"), technique_combo);
    sample_size_app_spin = new QSpinBox(this);
    sample_size_app_spin->setObjectName(QStringLiteral("sample_size_app_spin"));
    sample_size_app_spin->setRange(1, 100000000);
    sample_size_app_spin->setValue(int(_sampling_settings->sample_size_app.value_or(SamplingSettings::DEFAULT_SAMPLE_SIZE_APP)));
    form->addRow(QStringLiteral("Rows in this client:"), sample_size_app_spin);
    _initial_technique = technique_combo->currentIndex();
    _initial_rows = sample_size_app_spin->value();
    const auto update_rows = [this] {
        sample_size_app_spin->setEnabled(technique_combo->currentIndex() != 0);
    };
    connect(technique_combo, &QComboBox::currentIndexChanged, this, update_rows);
    update_rows();

    auto *buttons = new QDialogButtonBox(this);
    ok_button = buttons->addButton(QDialogButtonBox::Ok);
    reload_button = buttons->addButton(QStringLiteral("Reload"), QDialogButtonBox::ActionRole);
    replicate_button = buttons->addButton(QStringLiteral("Replicate"), QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    reload_button->setVisible(bool(node));
    replicate_button->setVisible(bool(node));
    layout->addWidget(buttons);
    connect(ok_button, &QPushButton::clicked, this, [this] { _finish(false, false); });
    connect(reload_button, &QPushButton::clicked, this, [this] { _finish(true, false); });
    connect(replicate_button, &QPushButton::clicked, this, [this] { _finish(false, true); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CloudWorkerConfigDialog::_finish(bool reload, bool replicate)
{
    reload_requested = reload;
    replicate_requested = replicate;
    accept();
    if (_on_ok)
        _on_ok(*this);
}

std::shared_ptr<CloudNode> CloudWorkerConfigDialog::get_selected_node() const
{
    const int index = node_combo->currentIndex();
    return index > 0 && index < _nodes.size() ? _nodes.at(index) : nullptr;
}

SamplingSettingsPtr CloudWorkerConfigDialog::get_selected_sampling_settings() const
{
    auto settings = std::make_shared<SamplingSettings>(*_sampling_settings);
    // Only what the user changed: the settings as given stay equal to the page's.
    if (technique_combo->currentIndex() != _initial_technique)
        settings->change_with_sampling_technique(TECHNIQUES.value(technique_combo->currentIndex(), TECHNIQUES.first()));
    if (sample_size_app_spin->isEnabled() && sample_size_app_spin->value() != _initial_rows)
        settings->change_with_sample_size_app(sample_size_app_spin->value());
    return settings;
}
