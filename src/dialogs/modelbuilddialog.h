#pragma once

// The window in which the user sets up a model build on a worksheet: the target column, the
// model's name and description, and the advanced options. It only collects: the worksheet page
// reads its widgets after OK and refuses what cannot be built. Owned by its opener; GUI thread.

#include "common/commonwidgets_dialog.h"
#include "modelsearchdialog.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QToolButton;
class WorksheetManager;
namespace Ui {
class FormModelbuild;
}

class BuildModelDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // The algorithms a build of each type can be limited to: "<short name> - <description>"; the
    // Cloud Worker knows them by their short names.
    static const QStringList MODEL_CLASSIFICATION_ALGO_LIST;
    static const QStringList MODEL_REGRESSION_ALGO_LIST;

    BuildModelDialog(QWidget *parent, std::shared_ptr<WorksheetManager> wsm, const QString &tab_name);
    ~BuildModelDialog() override;

    // The most rows a build of this worksheet can train on: on a Cloud Worker the rows the worker
    // read, otherwise the sample's.
    static qint64 training_rows(const std::shared_ptr<WorksheetManager> &wsm);
    // "sales_q3" and "CHURN_flag" give "Sales Q3 Churn Flag".
    static QString proposed_model_name(const QString &tab_name, const QString &column);
    // Classification or Regression for a target of this type, with `unique` distinct values in
    // `rows` rows (asked only when the type does not settle it).
    static QString proposed_modeling_type(const QString &dtype, const std::function<qint64()> &unique, qint64 rows);

    bool advanced_options_on() const;
    QList<QToolButton *> help_buttons() const;

    std::unique_ptr<Ui::FormModelbuild> ui;
    std::shared_ptr<WorksheetManager> wsm;
    QString tab_name;
    // What the worker offers around MLflow, once it has said.
    std::optional<ModelServices> model_services;

    void _apply_model_services(const ModelServices &services);

    void _update_limit_models_button_help();
    void _on_limit_models_select_button();
    void _on_fairness_lookup_button();
    void _on_advanced_button();
    void _on_target_combo_changed();
    void _on_modeling_type_combo_changed();
    void _on_model_name_edit_changed();
    void _on_help_button(QToolButton *btn_clicked);
};
