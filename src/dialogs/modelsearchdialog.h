#pragma once

// The model search of the prediction dialog: a job that asks the worksheet's Cloud Worker for the
// registered models whose names hold a text, and the dialog in which the user searches and picks
// a model and a version word (or leaves to open the registry's web page).

#include "common/commonwidgets_dialog.h"
#include "common/commonwidgets_thread.h"
#include "zelvorantcore/protocol/api_def_models.h"

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class WorksheetManager;
namespace Ui {
class FormModelsearch;
}

// What the worksheet's Cloud Worker offers around MLflow: each text says why a service is not
// available there, and is empty where it is.
struct ModelServices
{
    QString tracking_ui_unavailable;
    QString run_addresses_unavailable;
    QString experiment_logging_unavailable;
    QString pipelines_unavailable;
};

// Asks the worksheet's Cloud Worker which MLflow services it offers.
class GetModelServicesThread : public ZLVThread
{
    Q_OBJECT

public:
    GetModelServicesThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm, std::function<void()> on_finished = {});

    const std::shared_ptr<WorksheetManager> wsm;
    // Set by a successful run.
    std::optional<ModelServices> services;

    // Asks on a job of its own and hands the answer to `apply` while `receiver` exists; a
    // worker that cannot say makes every service unavailable with its reason. Nothing without
    // a Cloud Worker.
    static void ask(QObject *receiver, const std::shared_ptr<WorksheetManager> &wsm,
                    std::function<void(const ModelServices &)> apply);

protected:
    void _run() override;
};

// One model search on the worksheet's Cloud Worker. Owned by its Qt parent (the window the
// dialog was opened over), so it outlives a dialog that closes while it runs.
class SearchModelsThread : public ZLVThread
{
    Q_OBJECT

public:
    SearchModelsThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm,
                       std::optional<QString> mlflow_tracking_uri = std::nullopt,
                       std::optional<QString> filter_string_b64 = std::nullopt, qint64 max_results = 100,
                       std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const std::shared_ptr<WorksheetManager> wsm;
    const std::optional<QString> mlflow_tracking_uri;
    const std::optional<QString> filter_string_b64;
    const qint64 max_results;
    // The answer of a successful run.
    std::optional<ModelSearchResults> model_search_results;

protected:
    void _run() override;
};

class SearchModelsDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // Without `services` the dialog asks the worker itself; the MLflow UI is offered once the
    // worker has said it serves one.
    SearchModelsDialog(QWidget *parent, std::shared_ptr<WorksheetManager> wsm,
                       std::optional<QString> mlflow_tracking_uri = std::nullopt,
                       std::optional<ModelServices> services = std::nullopt);
    ~SearchModelsDialog() override;

    // The version cell of the results: " 3  " and, for a time from 2015 up to now, its local
    // date "(Nov 14 2023 22:13) ". A 13-digit time is read as milliseconds.
    static QString version_text(std::optional<qint64> version, std::optional<qint64> version_timestamp,
                                const QDateTime &now = QDateTime::currentDateTime());

    std::unique_ptr<Ui::FormModelsearch> ui;
    std::shared_ptr<WorksheetManager> wsm;
    std::optional<QString> mlflow_tracking_uri;
    QPointer<SearchModelsThread> search_models_thread;
    std::optional<QList<ModelSearchResult>> model_search_result_list;
    std::optional<QString> selected_model;
    bool open_mlflow_ui = false;
    std::optional<ModelServices> model_services;

    void _apply_model_services(const ModelServices &services);
    void _reset_dialog();
    void _on_search();
    void _search_finished(SearchModelsThread *job);
    QString _get_version_str(std::optional<qint64> version = std::nullopt,
                             std::optional<qint64> version_timestamp = std::nullopt) const;
    void _on_result_tree_changed();
    void _on_open_mlflow_ui_button();
    void _on_open_mlflow_ui_help();
};
