#pragma once

// The prediction dialog: the user picks a model (a registered one, by address or through the
// model search, or a model configuration file of this computer), loads it, and matches each of
// its features to a worksheet column; the page records the prediction after OK. The model's
// description is asked of the worksheet's Cloud Worker by a job that outlives the dialog; its
// answer reaches the dialog only while the dialog exists. Owned by its opener; GUI thread.

#include "common/commonwidgets_dialog.h"
#include "common/commonwidgets_thread.h"
#include "modelsearchdialog.h"
#include "zelvorantcore/protocol/api_def_models.h"

#include <QByteArray>
#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QComboBox;
class QLabel;
class WorksheetManager;
namespace Ui {
class Form_predict;
}

// Asks the worksheet's Cloud Worker for a registered model's configuration and the worksheet
// its data was prepared in.
class GetModelMetaThread : public ZLVThread
{
    Q_OBJECT

public:
    GetModelMetaThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm, QString model_uri,
                       std::optional<QString> mlflow_tracking_uri = std::nullopt,
                       std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const std::shared_ptr<WorksheetManager> wsm;
    const QString model_uri;
    const std::optional<QString> mlflow_tracking_uri;
    // Set by a successful run that brought them.
    std::optional<ModelConfig> model_conf;
    // The Base64 text of the worksheet file, as its UTF-8 bytes.
    std::optional<QByteArray> prepare_ws_binary;

protected:
    void _run() override;
};

class PredictDialog : public ZLVDialog
{
    Q_OBJECT

public:
    using OnDialogOk = std::function<void(PredictDialog &)>;

    PredictDialog(QWidget *parent, std::shared_ptr<WorksheetManager> wsm, int parent_tab_id,
                  QStringList arr_all_columns, OnDialogOk on_dialog_ok,
                  std::optional<QString> mlflow_tracking_uri = std::nullopt);
    ~PredictDialog() override;

    // The column proposed for each feature (an index into columns, -1 for none): the globally
    // most similar pair first, each feature and column once, similarity 0.6 or more, letter case
    // ignored, at most 10000 rounds.
    static QList<int> match_features(const QStringList &features, const QStringList &columns);
    // Dialog size for a loaded model with `feature_count` features shown (none: no model shown).
    static QSize dialog_size(std::optional<qsizetype> feature_count);

    bool is_mlflow_location() const;
    bool is_s3_location() const;
    // The chosen column of each feature, in feature order; empty where none is chosen.
    QStringList get_selected_features() const;
    // A model is loaded and still matches the path field.
    bool has_loaded_model() const;
    // The column the predictions go to: the typed name, or what stands in for an empty one.
    QString predicted_column_name() const;

    std::unique_ptr<Ui::Form_predict> ui;
    std::shared_ptr<WorksheetManager> wsm;
    int parent_tab_id = 0;
    QStringList arr_all_columns;
    OnDialogOk on_dialog_ok;
    std::optional<QString> mlflow_tracking_uri;
    std::optional<QString> last_used_folder;
    // The text of the local configuration file loaded; set only with a good parse.
    std::optional<QString> model_conf_data;
    std::variant<std::monostate, ModelConfParser, ModelConfig> model_conf;
    QStringList features_list;
    QStringList features_types_list;
    QStringList features_help_list;
    QList<QLabel *> feature_label_list;
    QList<QComboBox *> feature_combo_list;
    QList<QLabel *> feature_help_label_list;
    bool open_mlflow_ui = false;
    // What the worker offers around MLflow, once it has said; the prompts offer only that.
    std::optional<ModelServices> model_services;
    QPointer<GetModelMetaThread> get_model_meta_thread;
    // What the last successful metadata job brought, kept for the open-worksheet button.
    std::optional<QByteArray> prepare_ws_binary;
    QSizePolicy h_expanding_size_policy{QSizePolicy::Expanding, QSizePolicy::Fixed};
    QSizePolicy fixed_size_policy{QSizePolicy::Fixed, QSizePolicy::Fixed};

    void _on_ok();
    // False when the predictions would replace a column of the worksheet and the user said no.
    bool _may_write_predicted_column();
    void _on_cancel();
    void _apply_model_services(const ModelServices &services);
    void _model_location_combo_changed();
    void _pick_model_path();
    void _load_model_details();
    void _load_mlflow_model_meta();
    void _get_model_meta_finished(GetModelMetaThread *job);
    void _resize_dialog();
    void _clean_model_details_widgets();
    void _display_features();
    void _display_mlflow_model(const ModelConfig &config);
    void _display_model();
    void _fuzzy_match_features();
    void _on_open_model_ws();

private:
    bool _run_addresses_offered() const;
    QString _mlflow_placeholder() const;
    // Drops the loaded model: its configuration, its text and its rows.
    void _forget_model();
    // The path field's text the loaded model came from.
    QString _loaded_path;
    // The path field's text the running metadata job asks about.
    QString _requested_path;
};
