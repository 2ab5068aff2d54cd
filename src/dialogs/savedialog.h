#pragma once

// The worksheet's save dialog: saves a worksheet file, exports the data, or applies the
// worksheet's steps to another data source, by SaveMode. It only collects choices; the page
// reads the outcome after OK.

#include "foundation/savemode.h"

#include "common/commonwidgets_dialog.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QString>

#include <memory>

class QComboBox;
class QLabel;
class WorksheetManager;
struct DialogExploreAnswer;
namespace Ui {
class Form_save;
}

class SaveDialog : public ZLVDialog
{
    Q_OBJECT

public:
    SaveDialog(QWidget *parent, bool is_local_file, const QString &tab_name, SaveMode save_mode, qint64 row_count,
               std::shared_ptr<WorksheetManager> wsm);
    ~SaveDialog() override;

    static constexpr qint64 MAX_RECOMMENDED_ROWS_TO_SAVE = 50000;
    static const QString LOCAL_FILES_CANNOT_APPLY_STEPS;
    static const QString NO_DATA_WARNING;
    // The file chooser's types: what a worksheet save or the local export writes.
    static const QString LOCAL_FILE_FILTER;

    // The chosen data source (apply steps only), or none.
    ConnConfPtr input_conn_conf() const { return _input_conn_conf; }
    // The destination, or none while none was chosen: a path typed without one is not a
    // destination. Once a local file was chosen, the path in the box answers a new local-file
    // configuration; only worksheet-file saves carry the included-data sampling.
    ConnConfPtr output_conn_conf() const;

    SaveMode current_mode() const;
    bool advanced_options_on() const;
    static QString _get_app_path();
    static QString _get_save_mode_combo_text(SaveMode save_mode);
    // Select the entry whose item data is the connection kind; no entry matches: none selected.
    static void _update_data_combo(QComboBox *data_combo, ZLVConn conn_type);
    // Select the entry whose item data is the connection kind, when there is one.
    static void _set_combo_selected_data(QComboBox *data_combo, ZLVConn conn_type_to_select);
    // "ALL", "TOP", "BOTTOM" or "RANDOM" from the included-data choice.
    QString _get_include_data_sampling_combo_value() const;

    void _on_advanced_button();
    void _input_conn_browse_button_clicked();
    void _output_conn_browse_button_clicked();
    void accept() override;

    std::unique_ptr<Ui::Form_save> ui;
    bool is_local_file;
    std::shared_ptr<WorksheetManager> wsm;
    QString tab_name;
    qint64 row_count;
    // Exactly one of the three is true.
    bool save_mode = false;
    bool export_data_mode = false;
    bool apply_steps_mode = false;
    bool include_data = true;
    std::shared_ptr<CloudNode> input_node;
    EngConfPtr input_eng_conf;
    std::shared_ptr<CloudNode> output_node;
    EngConfPtr output_eng_conf;

private:
    void _populate_operation_combo();
    void _set_operation_combo_with_mode(SaveMode save_mode);
    void _set_defaults(SaveMode save_mode);
    void _update_mode(SaveMode save_mode);
    void _operation_changed();
    void _handle_widget_visibility();
    void _include_data_changed();
    void _display_warning(const QString &warning);
    void _hide_warning();
    void _start_explore(bool is_input, std::shared_ptr<CloudRegion> region);
    void _handle_local_save();
    // A local destination's file the export cannot write: says so and answers false.
    bool _check_local_file_type(const QString &path);
    void _explore2_task_complete(bool is_input, const DialogExploreAnswer &answer);
    static void _handle_conn_img_label(const ConnConfPtr &conn_conf, QLabel *img_label);

    ConnConfPtr _input_conn_conf;
    std::shared_ptr<CloudRegion> _input_region;
    ConnConfPtr _output_conn_conf;
    // The path the file chooser answered; it asked before replacing, so OK does not ask again.
    QString _chosen_path;
    bool _in_operation_change = false;
};
