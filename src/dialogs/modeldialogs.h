#pragma once

// The model dialogs (build options, build status, result, prediction) and the seam through which
// the worksheet page runs them together with the code export dialog: a test installs a scripted
// set, so that no modal loop blocks. GUI thread only.

#include "codeexportdialog.h"
#include "modelbuilddialog.h"
#include "modelresultdialog.h"
#include "modelstatusdialog.h"
#include "predictdialog.h"

#include "zelvorantcore/protocol/api_def_models.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class WorksheetManager;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QVBoxLayout;
class QLabel;

struct BuildModelDialogInput
{
    // The worksheet the model is built on: its sample's rows, columns and types.
    std::shared_ptr<WorksheetManager> wsm;
    QString tab_name;
    // The sample's columns and their type names, in column order.
    QStringList column_list;
    QStringList col_type_list;
};

// The form as the user left it; numeric fields as typed.
struct BuildModelDialogOutcome
{
    // The chosen target column; invalid while "Please select" is chosen.
    QVariant target;
    QString model_name;
    QString modeling_type = QStringLiteral("Classification");
    QString training_samples;
    QString model_desc;
    bool build_full = true;
    bool build_excel = false;
    QString excel_rows;
    QString limit_models;
    bool log_exp = false;
    QString log_exp_name;
    QString fairness_features;
    bool explain = false;
    bool use_gpu = false;
};

struct ModelStatusOutcome
{
    bool abort_requested = false;
    bool open_log_folder_requested = false;
};

// What the page may do with a status dialog that is open: close it, and ask whether it is busy
// saving the log.
struct ModelStatusHandle
{
    std::function<void()> reject;
    std::function<bool()> saving_logs;
};

struct ModelResultDialogOutcome
{
    bool mlflow_register_model = false;
    bool mlflow = false;
    bool download_xl = false;
    QString xl_path;
    bool jupyter = false;
};

struct PredictDialogInput
{
    // The worksheet whose Cloud Worker answers model searches and descriptions.
    std::shared_ptr<WorksheetManager> wsm;
    int parent_tab_id = 0;
    QStringList arr_all_columns;
    std::optional<QString> mlflow_tracking_uri;
};

// What the prediction dialog hands the page on OK: the model as it was loaded (the path is the
// one it was loaded from).
struct PredictDialogOutcome
{
    bool open_mlflow_ui = false;
    bool is_mlflow_location = false;
    // The loaded local model configuration's text; none for a registered model.
    std::optional<QString> model_conf_data;
    // One entry per model feature in the model's order; empty where no column is chosen.
    QStringList selected_features;
    QString model_path;
    QString predicted_label_name;

    static PredictDialogOutcome of(const PredictDialog &dialog);
};

// The dialogs the worksheet page's model and code commands run; each answers its outcome, or
// nothing when the user cancelled.
class WSTabModelDialogs
{
public:
    virtual ~WSTabModelDialogs() = default;

    virtual std::optional<BuildModelDialogOutcome> build_model(QWidget *parent, const BuildModelDialogInput &input) = 0;
    // `opened` receives the handle of the dialog once it shows; nothing when it closed without
    // being accepted.
    virtual std::optional<ModelStatusOutcome> model_status(QWidget *parent, ModelStatusProvider provider,
                                                           const std::function<void(ModelStatusHandle)> &opened) = 0;
    virtual std::optional<ModelResultDialogOutcome> model_result(QWidget *parent, const ModelConfig &model_config,
                                                                 qint64 total_seconds) = 0;
    virtual std::optional<PredictDialogOutcome> predict(QWidget *parent, const PredictDialogInput &input) = 0;
    virtual std::optional<CodeExportDialogOutcome> code_export(QWidget *parent, const QString &export_name,
                                                               ZLVEng default_engine,
                                                               const std::shared_ptr<WorksheetManager> &wsm) = 0;

    static WSTabModelDialogs &instance();
    // Installs a set (none: the default one back) and returns the one it replaces.
    static std::shared_ptr<WSTabModelDialogs> install(std::shared_ptr<WSTabModelDialogs> dialogs);
};

// The dialogs above, each run through the modal seam.
class DefaultWSTabModelDialogs : public WSTabModelDialogs
{
public:
    std::optional<BuildModelDialogOutcome> build_model(QWidget *parent, const BuildModelDialogInput &input) override;
    std::optional<ModelStatusOutcome> model_status(QWidget *parent, ModelStatusProvider provider,
                                                   const std::function<void(ModelStatusHandle)> &opened) override;
    std::optional<ModelResultDialogOutcome> model_result(QWidget *parent, const ModelConfig &model_config,
                                                         qint64 total_seconds) override;
    std::optional<PredictDialogOutcome> predict(QWidget *parent, const PredictDialogInput &input) override;
    std::optional<CodeExportDialogOutcome> code_export(QWidget *parent, const QString &export_name,
                                                       ZLVEng default_engine,
                                                       const std::shared_ptr<WorksheetManager> &wsm) override;
};
