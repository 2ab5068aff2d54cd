/*
 * Serves its operations with one form; the operation combo decides which of save_mode,
 * export_data_mode and apply_steps_mode is on. A change of operation runs _operation_changed and
 * _update_mode, which drops earlier answers and ends in _handle_widget_visibility to match the
 * widgets to the new state. A destination then comes from _set_defaults, from the file chooser in
 * _handle_local_save or from the explorer's answer in _explore2_task_complete, and each of them
 * stores it in _output_conn_conf. output_conn_conf() combines that with the path box and the
 * sampling fields, and accept() checks the combined result before the dialog closes.
 */
#include "savedialog.h"

#include "dialogexplorer.h"
#include "dialogs_forms.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"

#include "common/nodetree.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

const QString SaveDialog::LOCAL_FILES_CANNOT_APPLY_STEPS = QStringLiteral(
    "Applying steps to a different data source is not supported for Local Files.\n\nPlease read your data using a "
    "Cloud Worker to flexibly switch between data sources. If you need to use a local data source, please upload it "
    "to a cloud location first.");
const QString SaveDialog::NO_DATA_WARNING = QStringLiteral(
    "Warning: If you do not include any data and loose access to the current data sources, opening the worksheet "
    "later will result in an empty view with steps only. We recommended you to include at least some data.");

const QString SaveDialog::LOCAL_FILE_FILTER =
    QStringLiteral("Zelvorant AI Worksheet (*%1);; Comma Separated (*.csv);; Excel (*.xlsx);; Parquet (*.parquet);; "
                   "JavaScript Object Notation (*.json);;")
        .arg(QString::fromLatin1(CoreDef::APP_FILE_TYPE));

namespace {

const QString APP_FILE_TYPE = QString::fromLatin1(CoreDef::APP_FILE_TYPE);
const QString NOT_SELECTED = QStringLiteral("Not selected");

bool is_worksheet_file(const QString &path)
{
    return path.endsWith(APP_FILE_TYPE, Qt::CaseInsensitive);
}

QString sampling_method_text(const QString &value)
{
    if (value == QLatin1String("TOP"))
        return QString::fromLatin1(SamplingSettings::TOP);
    if (value == QLatin1String("BOTTOM"))
        return QString::fromLatin1(SamplingSettings::BOTTOM);
    if (value == QLatin1String("RANDOM"))
        return QString::fromLatin1(SamplingSettings::RANDOM);
    return QString::fromLatin1(SamplingSettings::ALL);
}

} // namespace

// The order of the steps matters. The operation combo is filled before its signal is connected, so
// its first item becoming current does not start an operation change. The mode is set next, which
// empties the path box, and the default path can be filled in only after that.
SaveDialog::SaveDialog(QWidget *parent, bool is_local_file, const QString &tab_name, SaveMode save_mode,
                       qint64 row_count, std::shared_ptr<WorksheetManager> wsm) :
    ZLVDialog(parent), ui(std::make_unique<Ui::Form_save>()), is_local_file(is_local_file), wsm(std::move(wsm)),
    tab_name(tab_name), row_count(row_count)
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("SaveDialog"));
    setWindowIcon(icons.save_icon);
    _populate_operation_combo();
    const FontChange bold{.is_bold = true, .weight = QFont::Bold};
    const FontChange italic{.is_italic = true};
    change_font_size(ui->input_data_label, bold);
    change_font_size(ui->input_conn_summary_label, italic);
    change_font_size(ui->output_data_label, bold);
    change_font_size(ui->output_conn_summary_label, italic);
    change_font_size(ui->cloud_node_label, italic);
    change_font_size(ui->warning_label, bold);
    ui->input_conn_img_label->clear();
    ui->output_conn_img_label->clear();
    connect(ui->advanced_button, &QToolButton::pressed, this, &SaveDialog::_on_advanced_button);
    change_font_size(ui->advanced_button, FontChange{.increment_size = 1});
    connect(ui->operation_combo, &QComboBox::currentIndexChanged, this, &SaveDialog::_operation_changed);
    connect(ui->include_data_sampling_combo, &QComboBox::currentTextChanged, this,
            &SaveDialog::_include_data_changed);
    connect(ui->input_conn_browse_button, &QToolButton::clicked, this, &SaveDialog::_input_conn_browse_button_clicked);
    connect(ui->output_conn_browse_button, &QToolButton::clicked, this,
            &SaveDialog::_output_conn_browse_button_clicked);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &SaveDialog::accept);
    _set_operation_combo_with_mode(save_mode);
    // The requested mode, also when a local page was moved off Apply Steps: that one gets
    // no default destination.
    if (current_mode() == save_mode)
        _set_defaults(save_mode);
    // Above the limit the dialog proposes a sample: 120000 rows give "Include Top" with 50000,
    // while 800 rows leave the combo as it is and show 800. Exactly 50000 still counts as small.
    // The advanced section is flipped from the arrow it has in the form.
    if (row_count > MAX_RECOMMENDED_ROWS_TO_SAVE) {
        ui->include_data_sampling_combo->setCurrentText(QStringLiteral("Include Top"));
        // Set after the combo, because a changed combo text runs _include_data_changed, which
        // writes this field too.
        ui->include_data_rows_edit->setText(QString::number(MAX_RECOMMENDED_ROWS_TO_SAVE));
        _on_advanced_button();
    } else {
        ui->include_data_rows_edit->setText(QString::number(row_count));
    }
}

// Defaulted here because the header only forward-declares Ui::Form_save, and the unique_ptr needs
// the complete type to delete it.
SaveDialog::~SaveDialog() = default;

// These texts also serve as a lookup key: _handle_local_save selects the export entry by its text,
// and setCurrentText leaves a non-editable combo unchanged when nothing matches. The two texts
// must stay equal.
QString SaveDialog::_get_save_mode_combo_text(SaveMode save_mode)
{
    switch (save_mode) {
    case SaveMode::SAVE:
        return QStringLiteral("Save Worksheet");
    case SaveMode::SAVE_AS:
        return QStringLiteral("Save Worksheet As");
    case SaveMode::EXPORT_DATA:
        return QStringLiteral("Export Data");
    case SaveMode::APPLY_STEPS:
        return QStringLiteral("Apply Steps to another Data Source");
    }
    return {};
}

void SaveDialog::_populate_operation_combo()
{
    // The order of this list matters: current_mode() and _set_operation_combo_with_mode() convert
    // directly between the row and the SaveMode number, without looking at the item data, so row i
    // must hold the mode with value i.
    for (const SaveMode mode : {SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS}) {
        const bool saving = mode == SaveMode::SAVE || mode == SaveMode::SAVE_AS;
        ui->operation_combo->addItem(saving ? icons.save_icon : icons.export_data_icon, _get_save_mode_combo_text(mode),
                                     int(mode));
    }
}

SaveMode SaveDialog::current_mode() const
{
    // Without a selection the index is -1, and the clamp turns it into 0, the first entry.
    return SaveMode(std::clamp(ui->operation_combo->currentIndex(), 0, int(SaveMode::APPLY_STEPS)));
}

bool SaveDialog::advanced_options_on() const
{
    return ui->advanced_button->arrowType() == Qt::DownArrow;
}

void SaveDialog::_on_advanced_button()
{
    ui->advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    _handle_widget_visibility();
}

void SaveDialog::_set_operation_combo_with_mode(SaveMode save_mode)
{
    // The signal is blocked and the handler called by hand, since setCurrentIndex emits nothing
    // when the row is already current. Row 0 is current after filling, so opening in that mode
    // would otherwise skip _update_mode and leave all three mode flags false.
    const QSignalBlocker blocker(ui->operation_combo);
    ui->operation_combo->setCurrentIndex(int(save_mode));
    _operation_changed();
}

QString SaveDialog::_get_app_path()
{
    const QString path = QDir(QDir::homePath()).filePath(QStringLiteral("zelvorant"));
    QDir().mkpath(path);
    return path;
}

// Fills in a destination for the two worksheet saves. Storing a configuration along with the text
// is what makes the box count, as output_conn_conf() ignores a path without one. _chosen_path
// stays empty, so accept() asks before replacing a file that already exists at the default path.
void SaveDialog::_set_defaults(SaveMode save_mode)
{
    if (save_mode != SaveMode::SAVE && save_mode != SaveMode::SAVE_AS)
        return;
    QString path = QDir(_get_app_path()).filePath(tab_name);
    if (!path.endsWith(APP_FILE_TYPE))
        path += APP_FILE_TYPE;
    path = QDir::toNativeSeparators(path);
    ui->output_conn_edit->setText(path);
    _output_conn_conf = std::make_shared<LocalFileConnConf>(path);
}

// The parameter hides the member of the same name, hence this->. The member is a flag that covers
// both worksheet saves; the parameter still tells them apart.
void SaveDialog::_update_mode(SaveMode save_mode)
{
    this->save_mode = save_mode == SaveMode::SAVE || save_mode == SaveMode::SAVE_AS;
    export_data_mode = save_mode == SaveMode::EXPORT_DATA;
    apply_steps_mode = save_mode == SaveMode::APPLY_STEPS;
    setWindowTitle(this->save_mode ? QStringLiteral("Save Worksheet")
                   : export_data_mode ? QStringLiteral("Export Data")
                                      : QStringLiteral("Apply Steps"));
    // A new operation starts with no source or destination: an answer given for another one
    // must not be saved or exported over.
    ui->cloud_node_label->clear();
    ui->output_conn_edit->clear();
    _chosen_path.clear();
    _input_conn_conf.reset();
    _input_region.reset();
    input_node.reset();
    input_eng_conf.reset();
    _output_conn_conf.reset();
    output_node.reset();
    output_eng_conf.reset();
    ui->input_conn_summary_label->setText(NOT_SELECTED);
    ui->output_conn_summary_label->setText(NOT_SELECTED);
    _handle_conn_img_label({}, ui->input_conn_img_label);
    _handle_conn_img_label({}, ui->output_conn_img_label);
    // Comes last, because the visibility is worked out from the flags and configurations set
    // above.
    _handle_widget_visibility();
}

// Applies the combo's current operation. The flag stops a nested run: setting the combo back to
// row 0 can emit the signal again, and the inner call then returns at once. That is why the switch
// to SAVE is made explicitly here.
void SaveDialog::_operation_changed()
{
    if (_in_operation_change)
        return;
    _in_operation_change = true;
    const SaveMode mode = current_mode();
    _update_mode(mode);
    if (mode == SaveMode::APPLY_STEPS && is_local_file) {
        alertbox.information(LOCAL_FILES_CANNOT_APPLY_STEPS);
        ui->operation_combo->setCurrentIndex(0);
        _update_mode(SaveMode::SAVE);
    }
    _in_operation_change = false;
}

void SaveDialog::_handle_widget_visibility()
{
    ui->advanced_button->setVisible(save_mode);
    ui->include_data_frame->setVisible(save_mode && advanced_options_on());
    const bool any = save_mode || export_data_mode || apply_steps_mode;
    ui->output_data_label->setVisible(any);
    ui->output_conn_browse_button->setVisible(any);
    // Chooses between the path box and the summary label. With is_local_file, saving and exporting
    // use the box; without it, exporting shows the summary, as its destination comes from the
    // explorer. Applying steps shows the summary in both cases.
    const bool summary = is_local_file ? apply_steps_mode : (export_data_mode || apply_steps_mode);
    // An explorer answer replaces the path box with its summary.
    const bool answered = _output_conn_conf && !std::dynamic_pointer_cast<LocalFileConnConf>(_output_conn_conf);
    ui->output_conn_summary_label->setVisible(summary || answered);
    ui->output_conn_edit->setVisible(!summary && !answered);
    ui->output_conn_img_label->setVisible((summary || answered) && _output_conn_conf);
    ui->input_data_label->setVisible(apply_steps_mode);
    ui->input_conn_browse_button->setVisible(apply_steps_mode);
    ui->input_conn_summary_label->setVisible(apply_steps_mode);
    ui->cloud_node_label->setVisible(apply_steps_mode);
    ui->input_conn_img_label->setVisible(apply_steps_mode && _input_conn_conf);
    // Hidden on each refresh, so a warning has to be displayed after this call to stay visible.
    ui->warning_label->hide();
    adjustSize();
}

// Matches the start of the lower-cased entry. Whatever matches none of the three is ALL, and that
// includes the entry beginning with "Do not": that choice is carried by the row field, which
// _include_data_changed sets to 0.
QString SaveDialog::_get_include_data_sampling_combo_value() const
{
    const QString text = ui->include_data_sampling_combo->currentText().toLower();
    if (text.startsWith(QLatin1String("include top")))
        return QStringLiteral("TOP");
    if (text.startsWith(QLatin1String("include bottom")))
        return QStringLiteral("BOTTOM");
    if (text.startsWith(QLatin1String("include random")))
        return QStringLiteral("RANDOM");
    return QStringLiteral("ALL");
}

// Refills the row field on each change, so a number typed earlier is overwritten. With a row_count
// of 120000, "Include All" gives 120000 and "Include Top" gives 50000; with 800 both give 800. "Do
// not" ends at 0 in either case.
void SaveDialog::_include_data_changed()
{
    const QString text = ui->include_data_sampling_combo->currentText().toLower();
    include_data = !text.startsWith(QLatin1String("do not"));
    if (text.startsWith(QLatin1String("include all")) || row_count <= MAX_RECOMMENDED_ROWS_TO_SAVE)
        ui->include_data_rows_edit->setText(QString::number(row_count));
    else
        ui->include_data_rows_edit->setText(QString::number(MAX_RECOMMENDED_ROWS_TO_SAVE));
    ui->include_data_rows_edit->setVisible(include_data);
    ui->include_data_rows_label->setVisible(include_data);
    if (!include_data) {
        _display_warning(NO_DATA_WARNING);
        ui->include_data_rows_edit->setText(QStringLiteral("0"));
    } else {
        _hide_warning();
    }
}

void SaveDialog::_display_warning(const QString &warning)
{
    ui->warning_label->setText(warning);
    ui->warning_label->show();
    adjustSize();
}

void SaveDialog::_hide_warning()
{
    ui->warning_label->hide();
    adjustSize();
}

ConnConfPtr SaveDialog::output_conn_conf() const
{
    // Only a chosen destination counts; the box then holds the path of a local one.
    if (!_output_conn_conf)
        return {};
    const QString path = ui->output_conn_edit->text().trimmed();
    // An explorer answer empties the box, so a local file picked there is returned as it was
    // stored. A destination of another kind is returned whatever the box holds.
    if (path.isEmpty() || !std::dynamic_pointer_cast<LocalFileConnConf>(_output_conn_conf))
        return _output_conn_conf;
    // A new object on each call: the box's current text wins over the path stored earlier, and the
    // stored configuration stays unchanged.
    auto local = std::make_shared<LocalFileConnConf>(path);
    // A data export writes every row; only a worksheet file holds a sample.
    if (save_mode) {
        local->sampling_method = sampling_method_text(_get_include_data_sampling_combo_value());
        // The choice to include no data travels as ALL with a size of 0, because the row field
        // then holds "0". Text that is not a number also converts to 0, but accept() refuses it
        // when data is included and there are rows.
        local->sample_size_app = ui->include_data_rows_edit->text().toLongLong();
    }
    return local;
}

void SaveDialog::_update_data_combo(QComboBox *data_combo, ZLVConn conn_type)
{
    const QVariant wanted = QVariant::fromValue(conn_type);
    // findData answers the first match, so this check keeps a current entry that is a later
    // duplicate with the same data.
    if (data_combo->currentData(Qt::UserRole) == wanted)
        return;
    data_combo->setCurrentIndex(data_combo->findData(wanted, Qt::UserRole));
}

void SaveDialog::_set_combo_selected_data(QComboBox *data_combo, ZLVConn conn_type_to_select)
{
    const int index = data_combo->findData(QVariant::fromValue(conn_type_to_select));
    if (index >= 0)
        data_combo->setCurrentIndex(index);
}

void SaveDialog::_output_conn_browse_button_clicked()
{
    if (save_mode) {
        _handle_local_save();
    } else if (export_data_mode) {
        std::shared_ptr<CloudRegion> region = wsm && wsm->node ? wsm->node->region : nullptr;
        if (!region)
            region = std::make_shared<LocalRegion>();
        _start_explore(false, region);
    } else if (apply_steps_mode) {
        // The destination is looked up in the region of the chosen source, so the source has to
        // come first. A change of operation clears that region again.
        if (!_input_region) {
            alertbox.information(QStringLiteral("Please select input data source first"));
            return;
        }
        _start_explore(false, _input_region);
    }
}

void SaveDialog::_input_conn_browse_button_clicked()
{
    _start_explore(true, wsm && wsm->node ? wsm->node->region : nullptr);
}

void SaveDialog::_start_explore(bool is_input, std::shared_ptr<CloudRegion> region)
{
    // Whichever browse slot leads here, a worksheet save goes to the file chooser and not to the
    // explorer.
    if (save_mode) {
        _handle_local_save();
        return;
    }
    DialogExploreRequest request;
    request.select_input = is_input;
    request.ok_button_text = is_input ? QStringLiteral("Select input") : QStringLiteral("Select output");
    request.region = std::move(region);
    if (const std::optional<DialogExploreAnswer> answer = DialogExplorer::run(this, request))
        _explore2_task_complete(is_input, *answer);
}

bool SaveDialog::_check_local_file_type(const QString &path)
{
    if (is_worksheet_file(path) || export_format_for(path))
        return true;
    // Both values go into one arg() call, which fills %1 and %2 in a single pass, so a path that
    // itself contains %2 is left intact.
    alertbox.error(QStringLiteral("%1 cannot be written: its type is not one the data export writes.\n\nPlease "
                                  "choose a worksheet file (*%2) or a CSV, Excel, Parquet or JSON file.")
                       .arg(QDir::toNativeSeparators(path), APP_FILE_TYPE),
                   {.title = QStringLiteral("File type not supported"), .user_error = true});
    return false;
}

// Makes the file the user picks the destination. Cancelling answers an empty path and changes
// nothing; a refused type changes only the remembered folder.
void SaveDialog::_handle_local_save()
{
    const QString path =
        ModalSeam::get_save_file_name(this, QStringLiteral("Save File"), ui->output_conn_edit->text(), LOCAL_FILE_FILTER);
    if (path.isEmpty())
        return;
    appstatus.last_used_folder = QFileInfo(path).absolutePath();
    // A type nothing writes is refused here, not after OK in a background job.
    if (!_check_local_file_type(path))
        return;
    // A data file picked while saving turns the save into an export. This has to happen before the
    // path is stored: the combo's signal runs _update_mode, which clears the path box, the
    // configuration and _chosen_path.
    if (!is_worksheet_file(path))
        ui->operation_combo->setCurrentText(QStringLiteral("Export Data"));
    // Both widgets get the path, because after a switch to export either may be the visible one:
    // the box with is_local_file, the summary without it.
    ui->output_conn_summary_label->setText(path);
    ui->output_conn_edit->setText(path);
    _output_conn_conf = std::make_shared<LocalFileConnConf>(path);
    _chosen_path = path;
}

void SaveDialog::_explore2_task_complete(bool is_input, const DialogExploreAnswer &answer)
{
    if (is_input) {
        _input_conn_conf = answer.conn_conf;
        _input_region = answer.region;
        input_node = answer.node;
        input_eng_conf = answer.eng_conf;
        ui->input_conn_summary_label->setText(_input_conn_conf ? _input_conn_conf->friendly_long_desc() : QString());
        ui->input_conn_summary_label->show();
        _handle_conn_img_label(_input_conn_conf, ui->input_conn_img_label);
    } else {
        _output_conn_conf = answer.conn_conf;
        output_node = answer.node;
        output_eng_conf = answer.eng_conf;
        ui->output_conn_summary_label->setText(_output_conn_conf ? _output_conn_conf->friendly_long_desc()
                                                                 : QString());
        ui->output_conn_summary_label->show();
        // The answer replaces a typed path, so the outcome is what the summary shows.
        ui->output_conn_edit->clear();
        ui->output_conn_edit->hide();
        _chosen_path.clear();
        _handle_conn_img_label(_output_conn_conf, ui->output_conn_img_label);
    }
    if (input_node && input_eng_conf)
        ui->cloud_node_label->setText(input_node->name + QStringLiteral(" Cloud Worker and ") +
                                      input_eng_conf->short_desc() +
                                      QStringLiteral(" data processing engine will be used to apply steps."));
    if (input_node && output_node && input_node->instance_id != output_node->instance_id)
        _display_warning(QStringLiteral("Warning: Data source and destination Cloud Workers are different. \nSource: ") +
                         input_node->name + QStringLiteral(" (will be used)\nDestination: ") + output_node->name +
                         QStringLiteral(" (will be ignored)"));
    // Both warnings share one label, so when the workers and the engines differ, this later text
    // replaces the first. The engines are compared by value, not by pointer.
    if (input_eng_conf && output_eng_conf && !(*input_eng_conf == *output_eng_conf))
        _display_warning(QStringLiteral("Warning: Data processing engines are different. \nSource: ") +
                         input_eng_conf->short_desc() + QStringLiteral(" (will be used)\nDestination: ") +
                         output_eng_conf->short_desc() + QStringLiteral(" (will be ignored)"));
    adjustSize();
}

// Without a configuration the picture is cleared as well as hidden, so an earlier answer's icon
// cannot reappear when the label is shown again.
void SaveDialog::_handle_conn_img_label(const ConnConfPtr &conn_conf, QLabel *img_label)
{
    if (!conn_conf) {
        img_label->hide();
        img_label->clear();
        return;
    }
    img_label->setPixmap(icon_by_conn_type(conn_conf->conn_type).pixmap(32, 32));
    img_label->show();
}

// Checks the row count, the file type and the replacement of a file, in that order. A failed check
// returns before the base accept(), so the dialog stays open with its entries.
void SaveDialog::accept()
{
    // An empty worksheet has no rows to count: it is saved with its columns and steps.
    if (save_mode && include_data && row_count > 0) {
        bool ok = false;
        const qint64 rows = ui->include_data_rows_edit->text().trimmed().toLongLong(&ok);
        // "12.5" fails the conversion, while "0" and "-3" convert and fail the range.
        if (!ok || rows < 1) {
            // The message is about a field the user must be able to see.
            if (!advanced_options_on())
                _on_advanced_button();
            alertbox.error(QStringLiteral("Please enter the number of rows to include as a whole number of at least 1."),
                           {.title = QStringLiteral("Rows to include"), .user_error = true});
            ui->include_data_rows_edit->setFocus();
            return;
        }
    }
    // The destination the page will write, whichever road chose it: the path box, the file
    // chooser or the explorer's answer.
    const auto local = std::dynamic_pointer_cast<LocalFileConnConf>(output_conn_conf());
    const QString path = local ? local->file_path : QString();
    if (!path.isEmpty() && !save_mode && !_check_local_file_type(path))
        return;
    // The file chooser asked before replacing; a default, typed or explored path has not.
    if (!path.isEmpty() && path != _chosen_path && QFileInfo::exists(path)) {
        const std::optional<QMessageBox::StandardButton> answer =
            alertbox.question(QStringLiteral("%1 already exists.\n\nDo you want to replace it?")
                                  .arg(QDir::toNativeSeparators(path)),
                              {.title = QStringLiteral("Replace File"), .buttons = QMessageBox::Yes | QMessageBox::No,
                               .default_button = QMessageBox::No});
        // A question closed without an answer gives an empty optional, which also differs from
        // Yes, so nothing but an explicit Yes goes on to replace the file.
        if (answer != QMessageBox::Yes)
            return;
    }
    ZLVDialog::accept();
}
