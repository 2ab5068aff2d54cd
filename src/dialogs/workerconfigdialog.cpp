#include "workerconfigdialog.h"

#include "dialogexplorer.h"
#include "dialogs_forms.h"

#include "foundation/shared.h"

#include "common/commonwidgets_forms.h"
#include "common/commonwidgets_sampling.h"
#include "common/nodetree.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>

#include <cmath>

namespace {

WorkerConfigFleet *&installed_fleet()
{
    static WorkerConfigFleet *fleet = nullptr;
    return fleet;
}

// A number as its plain decimal text, shortest form: 16 for 16.0, 3.5 for 3.5.
QString plain_number(double value)
{
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

QString number_text(const QVariant &value)
{
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return plain_number(value.toDouble());
    return value.toString();
}

const QString DEFAULT_TITLE = QStringLiteral("Cloud Worker Configuration");
const QString DEFAULT_TITLE_TEXT = QStringLiteral(
    "View and edit the Cloud Worker configuration that powers your worksheet. Change sampling settings or load a "
    "different data source. Move to an entirely new Cloud Worker if you need more capacity.");
const QString NO_REGION_TEXT = QStringLiteral(
    "You do not have an active Cloud Worker configuration. Please open settings to configure.");

} // namespace

WorkerConfigFleet *WorkerConfigFleet::instance()
{
    return installed_fleet();
}

WorkerConfigFleet *WorkerConfigFleet::install(WorkerConfigFleet *fleet)
{
    WorkerConfigFleet *previous = installed_fleet();
    installed_fleet() = fleet;
    return previous;
}

CloudWorkerConfigDialog::CloudWorkerConfigDialog(QWidget *parent,
                                                 std::function<void(CloudWorkerConfigDialog &)> on_cloud_worker_config_ok,
                                                 int parent_tab_id, ConnConfPtr conn_conf,
                                                 SamplingSettingsPtr sampling_settings, CloudWorkerConfigTask task,
                                                 CloudNodePtr node, std::optional<QString> worker_id) :
    ZLVDialog(parent),
    ui(std::make_unique<Ui::FormWorkerconfig>()),
    on_cloud_worker_config_ok(std::move(on_cloud_worker_config_ok)),
    parent_tab_id(parent_tab_id),
    conn_conf(std::move(conn_conf)),
    task(task),
    node(std::move(node)),
    worker_id(std::move(worker_id)),
    workerfleet(WorkerConfigFleet::instance()),
    _sampling_settings(sampling_settings ? std::move(sampling_settings) : SamplingSettings::create_default_instance())
{
    ui->setupUi(this);
    setWindowIcon(icons.cloud_icon);
    QPixmap header(QStringLiteral(":/rc/img/toolbar/cloud-worker-config.png"));
    if (header.isNull())
        header = icons.cloud_icon.pixmap(64, 64);
    ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    change_font_size(ui->node_details_button, {.increment_size = 1});
    connect(ui->node_details_button, &QToolButton::pressed, this, [this] { _on_node_details_button(); });
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this] { _on_cancel(); });
    connect(ui->reload_button, &QPushButton::clicked, this, [this] { _on_reload(); });
    connect(ui->replicate_button, &QPushButton::clicked, this, [this] { _on_replicate(); });
    connect(ui->cloud_nodes_combo, &QComboBox::currentIndexChanged, this, [this] { _selected_cloud_node_changed(); });
    connect(ui->data_source_tool_button, &QToolButton::clicked, this, [this] { _data_source_tool_button_clicked(); });
    _populate_cloud_nodes_combo();
    refresh_ui();
    _initialize_ui_with_reason();
}

CloudWorkerConfigDialog::~CloudWorkerConfigDialog() = default;

// --- task views ----------------------------------------------------------------------------------

void CloudWorkerConfigDialog::_highlight(QWidget *widget)
{
    highlighted_widgets.append(widget);
    highlight_widget(widget);
}

void CloudWorkerConfigDialog::_initialize_ui_with_reason()
{
    QString title = DEFAULT_TITLE;
    QString title_text = DEFAULT_TITLE_TEXT;
    switch (task) {
    case CloudWorkerConfigTask::UPLOAD_TO_CLOUD:
        title = QStringLiteral("Move to Cloud");
        title_text = QStringLiteral("Please select a Cloud Worker below to upload the data and start using Cloud "
                                    "Worker features right away");
        for (QWidget *hidden : {static_cast<QWidget *>(ui->data_source_group_box),
                                static_cast<QWidget *>(ui->sampling_settings_groupbox),
                                static_cast<QWidget *>(ui->reload_button), static_cast<QWidget *>(ui->replicate_button),
                                static_cast<QWidget *>(ui->node_details_button)})
            hidden->hide();
        break;
    case CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE:
        title = QStringLiteral("Load from original source");
        title_text = QStringLiteral("Please select a Cloud Worker below in order to load fresh data and re-apply "
                                    "steps. You can switch to an entirely new data source as well.");
        ui->reload_button->hide();
        ui->node_details_button->hide();
        _highlight(ui->cloud_node_settings_group_box);
        _highlight(ui->cloud_nodes_combo);
        break;
    case CloudWorkerConfigTask::CHANGE_DATA_SOURCE:
        _highlight(ui->data_source_group_box);
        _highlight(ui->data_source_label);
        _highlight(ui->data_source_tool_button);
        break;
    case CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS:
        _highlight(ui->sampling_settings_groupbox);
        break;
    case CloudWorkerConfigTask::CHANGE_ENGINE:
        _highlight(sampling_settings_widget->ui->advanced_settings_push_button);
        _highlight(sampling_settings_widget->ui->selected_advanced_settings_description_label);
        _highlight(ui->sampling_settings_groupbox);
        break;
    case CloudWorkerConfigTask::CHANGE_NODE:
        _highlight(ui->cloud_node_settings_group_box);
        _highlight(ui->cloud_nodes_combo);
        break;
    case CloudWorkerConfigTask::REPLICATE:
        _highlight(ui->replicate_button);
        break;
    case CloudWorkerConfigTask::VIEW_NODE_DETAILS:
        _highlight(ui->node_details_button);
        _show_cloud_node_details();
        break;
    case CloudWorkerConfigTask::DEFAULT:
        break;
    }
    if (task != CloudWorkerConfigTask::VIEW_NODE_DETAILS)
        _hide_cloud_node_details();
    setWindowTitle(title);
    ui->title_label->setText(title_text);
    adjustSize();
}

void CloudWorkerConfigDialog::refresh_ui()
{
    ui->selected_node_status_label->clear();
    ui->selected_node_status_label->hide();
    _bind_data_source_info();
    _bind_sampling_settings();
    bind_node_info();
}

// --- data source and sampling ----------------------------------------------------------------------

void CloudWorkerConfigDialog::_bind_data_source_info()
{
    ui->conn_img_label->setText(QString());
    if (conn_conf) {
        const QPixmap picture = icon_by_conn_type(conn_conf->conn_type).pixmap(64, 64);
        if (picture.isNull())
            logger.debug(QStringLiteral("Could not set connection icon: no picture for %1")
                             .arg(zlv_conn_display_name(conn_conf->conn_type)));
        else
            ui->conn_img_label->setPixmap(picture.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    ui->data_source_label->setText(conn_conf ? conn_conf->friendly_long_desc() : QString());
}

void CloudWorkerConfigDialog::_bind_sampling_settings()
{
    if (!sampling_settings_widget) {
        sampling_settings_widget = new SamplingSettingsWidget(this, _sampling_settings);
        sampling_settings_widget->display();
        ui->sampling_settings_vertical_layout->addWidget(sampling_settings_widget);
    } else {
        sampling_settings_widget->initialize(_sampling_settings);
    }
}

void CloudWorkerConfigDialog::_data_source_tool_button_clicked()
{
    DialogExploreRequest request;
    request.select_input = true;
    request.ok_button_text = QStringLiteral("Select");
    const std::optional<DialogExploreAnswer> answer = DialogExplorer::run(this, request);
    if (!answer || !answer->conn_conf)
        return;
    conn_conf = answer->conn_conf;
    _sampling_settings = answer->sampling_settings ? answer->sampling_settings
                                                   : SamplingSettings::create_default_instance();
    // A file of this computer or data in memory is read without a Cloud Worker.
    if (conn_conf->conn_type == ZLVConn::LOCAL_FILE || conn_conf->conn_type == ZLVConn::IN_MEMORY) {
        _set_selected_node_as_none();
        _hide_cloud_node_details();
    }
    _bind_data_source_info();
    _bind_sampling_settings();
    adjustSize();
}

SamplingSettingsPtr CloudWorkerConfigDialog::get_selected_sampling_settings() const
{
    return sampling_settings_widget ? sampling_settings_widget->get_selected_sampling_settings() : _sampling_settings;
}

// --- closing -----------------------------------------------------------------------------------------

void CloudWorkerConfigDialog::_on_ok()
{
    // Moving to the cloud needs a worker: the dialog stays open for the choice.
    if (task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD && !reload_requested && !replicate_requested
        && !get_selected_node()) {
        alertbox.information(QStringLiteral("Please select a Cloud Worker"));
        highlight_widget(ui->cloud_nodes_combo);
        return;
    }
    accept();
    if (on_cloud_worker_config_ok)
        on_cloud_worker_config_ok(*this);
}

void CloudWorkerConfigDialog::_on_reload()
{
    reload_requested = true;
    _on_ok();
}

void CloudWorkerConfigDialog::_on_replicate()
{
    replicate_requested = true;
    _on_ok();
}

void CloudWorkerConfigDialog::_on_cancel()
{
    reject();
}

// --- worker choice -------------------------------------------------------------------------------------

void CloudWorkerConfigDialog::_populate_cloud_nodes_combo()
{
    QComboBox *combo = ui->cloud_nodes_combo;
    combo->clear();
    _listed_nodes.clear();
    combo->addItem(icons.cloud_icon, QStringLiteral("Please select"), PLEASE_SELECT);
    QList<CloudRegionPtr> regions;
    if (!node)
        regions = workerfleet ? workerfleet->get_region_list() : QList<CloudRegionPtr>{};
    else
        regions = {node->region};
    std::optional<int> current_index;
    const auto add_entry = [&](const CloudRegionPtr &region, const CloudNodePtr &listed, bool current) {
        QString text = region && region->is_local_container()
                           ? region->long_name
                           : (region ? region->long_name : QString()) + QStringLiteral(" - ") + listed->name;
        if (current) {
            text += QStringLiteral(" - current");
            current_index = combo->count();
            _update_selected_node_info(node);
        }
        _listed_nodes.append(listed);
        combo->addItem(icons.cloud_icon, text, int(_listed_nodes.size() - 1));
    };
    for (const CloudRegionPtr &region : regions) {
        if (!region)
            continue;
        const QList<CloudNodePtr> nodes = workerfleet ? workerfleet->get_node_list(region) : QList<CloudNodePtr>{};
        for (const CloudNodePtr &listed : nodes) {
            // The page's own worker stays on the list while it is not ready, so the page keeps it.
            const bool current = node && listed->instance_id == node->instance_id;
            if (listed->ready || current)
                add_entry(region, listed, current);
        }
    }
    // Missing from its region's list (not read yet, or the list failed): still the page's worker.
    if (node && !current_index)
        add_entry(node->region, node, true);
    if (current_index)
        combo->setCurrentIndex(*current_index);
    combo->addItem(icons.launch_icon, QStringLiteral("Start New"), LAUNCH_NEW);
}

void CloudWorkerConfigDialog::_selected_cloud_node_changed()
{
    const QVariant data = ui->cloud_nodes_combo->currentData();
    if (data.typeId() == QMetaType::Int) {
        _update_selected_node_info(_listed_nodes.value(data.toInt()));
        return;
    }
    if (data.toString() != LAUNCH_NEW)
        return; // the prompt: the status line stays as it was
    _on_cancel();
    CloudRegionPtr region = _current_worker_region();
    if (!region && workerfleet)
        region = workerfleet->get_preferred_region();
    if (region && workerfleet)
        workerfleet->launch_with_dialog(region);
    else
        alertbox.information(NO_REGION_TEXT);
}

void CloudWorkerConfigDialog::_update_selected_node_info(const CloudNodePtr &selected)
{
    QLabel *label = ui->selected_node_status_label;
    if (!selected) {
        label->clear();
        label->hide();
        return;
    }
    const QString subject =
        selected->region && selected->region->is_local_container() ? selected->region->long_name : selected->name;
    const std::optional<WorkerConfigFleet::NodeFigures> figures =
        workerfleet ? workerfleet->node_figures(selected) : std::nullopt;
    if (figures && figures->free_mem_gb && figures->free_mem_percentage)
        label->setText(subject + QStringLiteral(" has ") + plain_number(*figures->free_mem_gb)
                       + QStringLiteral("GB free memory (") + plain_number(*figures->free_mem_percentage)
                       + QStringLiteral("%)"));
    else
        label->setText(subject + QStringLiteral(": free memory not known yet"));
    label->show();
}

CloudNodePtr CloudWorkerConfigDialog::get_selected_node() const
{
    const QVariant data = ui->cloud_nodes_combo->currentData();
    return data.typeId() == QMetaType::Int ? _listed_nodes.value(data.toInt()) : CloudNodePtr();
}

void CloudWorkerConfigDialog::_set_selected_node_as_none()
{
    const int index = ui->cloud_nodes_combo->findData(PLEASE_SELECT);
    if (index >= 0)
        ui->cloud_nodes_combo->setCurrentIndex(index);
}

CloudRegionPtr CloudWorkerConfigDialog::_current_worker_region() const
{
    return node ? node->region : CloudRegionPtr();
}

// --- details pane ----------------------------------------------------------------------------------------

void CloudWorkerConfigDialog::bind_node_info()
{
    if (!node)
        return;
    const std::optional<WorkerConfigFleet::NodeFigures> figures =
        workerfleet ? workerfleet->node_figures(node) : std::nullopt;
    CloudInstanceTypeDefPtr type = node->instance_type_def;
    if (!type && figures)
        type = figures->capacity;
    ui->region_name_value_label->setText(node->region ? node->region->name : QString());
    ui->cloud_node_name_value_label->setText(node->name);
    ui->instance_id_value_label->setText(node->instance_id);
    ui->instance_type_value_label->setText(type ? type->instance_type : QString());
    ui->cloud_node_state_value_label->setText(node->state);
    ui->node_version_value_label->setText(node->version);
    if (type) {
        ui->cpu_value_label->setText(number_text(type->cpu_cores));
        ui->gpu_value_label->setText(QString::number(type->gpu_cores));
        ui->total_memory_value_label->setText(plain_number(type->memory_gb) + QStringLiteral(" GB"));
    }
    if (figures) {
        ui->free_memory_value_label->setText(TextUtil::bytes_to_text(figures->free_mem_bytes));
        // No total, no share of it: an unknown size gives no figure rather than a division by 0.
        const double memory_gb = type ? type->memory_gb : 0;
        if (figures->free_mem_bytes && memory_gb > 0)
            ui->free_memory_percentage_value_label->setText(QString::number(qint64(
                std::trunc(double(*figures->free_mem_bytes) * 100.0 / (memory_gb * 1024.0 * 1024.0 * 1024.0)))));
        else
            ui->free_memory_percentage_value_label->clear();
        ui->workers_value_label->setText(figures->workers_count ? QString::number(*figures->workers_count)
                                                                : QString());
    }
    _bind_worker_status();
}

void CloudWorkerConfigDialog::_bind_worker_status()
{
    if (!node || !worker_id)
        return;
    ui->worker_id_value_label->setText(*worker_id);
    if (!workerfleet)
        return;
    WorkerConfigFleet::WorkerStat stat;
    try {
        stat = workerfleet->get_worker_stat(node, *worker_id);
    } catch (const std::exception &error) {
        logger.warning(QStringLiteral("Could not read the figures of worker process %1 on %2: %3")
                           .arg(*worker_id, node->name, QString::fromUtf8(error.what())));
        return;
    }
    if (stat.memory_bytes)
        ui->worker_memory_value_label->setText(TextUtil::bytes_to_text(stat.memory_bytes));
    if (stat.os_pid)
        ui->process_id_value_label->setText(QString::number(*stat.os_pid));
}

bool CloudWorkerConfigDialog::is_node_details_visible() const
{
    return ui->node_details_button->arrowType() == Qt::DownArrow;
}

void CloudWorkerConfigDialog::_on_node_details_button()
{
    if (is_node_details_visible())
        _hide_cloud_node_details();
    else
        _show_cloud_node_details();
}

void CloudWorkerConfigDialog::_show_cloud_node_details()
{
    ui->node_details_button->setArrowType(Qt::DownArrow);
    ui->cloud_node_details_frame->show();
    adjustSize();
}

void CloudWorkerConfigDialog::_hide_cloud_node_details()
{
    ui->node_details_button->setArrowType(Qt::RightArrow);
    ui->cloud_node_details_frame->hide();
    adjustSize();
}

// --- combo helpers ------------------------------------------------------------------------------------------

void CloudWorkerConfigDialog::_update_data_combo(QComboBox *combo, const QStringList &items)
{
    const QString current = combo->currentText();
    combo->clear();
    combo->addItems(items);
    const int index = combo->findText(current);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

void CloudWorkerConfigDialog::_set_combo_selected_data(QComboBox *combo, const QVariant &data)
{
    const int index = combo->findData(data);
    if (index >= 0)
        combo->setCurrentIndex(index);
}
