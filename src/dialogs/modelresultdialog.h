#pragma once

// The window a worksheet page opens when a model build finished with a score: how long the
// build took, how good the model is (with a help box on the measure), the importance of its
// features and its scores per group of the sensitive columns when the build made them, and the
// follow-ups the page carries out after OK. Owned by its opener; GUI thread.

#include "common/commonwidgets_dialog.h"
#include "zelvorantcore/protocol/api_def_models.h"

#include <QString>

#include <memory>

namespace Ui {
class FormModelresult;
}

QT_BEGIN_NAMESPACE
class QBarSet;
class QChartView;
QT_END_NAMESPACE

class ModelResultDialog : public ZLVDialog
{
    Q_OBJECT

public:
    ModelResultDialog(QWidget *parent, const ModelConfig &model_config, qint64 total_seconds);
    ~ModelResultDialog() override;

    // "<model> model build is completed in 1 hours 1 minutes 1 seconds."
    static QString duration_sentence(const QString &model_name, qint64 total_seconds);
    // A score as the dialog shows it: classification accuracy in percent, rounded to two
    // decimals, ties to even; other scores as they are.
    static QString score_text(double score, bool classification);
    // Why the build's experiment cannot be opened in MLflow; empty when it can (or when none
    // was asked for).
    static QString experiment_not_logged_reason(const ModelConfig &config);
    // A loss or a difference of scores: percentage points of accuracy (two decimals), or as it is.
    static QString difference_text(double value, bool classification, bool signed_text = false);

    std::unique_ptr<Ui::FormModelresult> ui;
    ModelConfig model_config;
    // What the help button explains; a general text unless the measure is known.
    QString help_text;
    // The importance chart (in ui->importance_chart_holder) and its bars, most important feature
    // last (a horizontal chart draws its first bar at the bottom); none without an explanation.
    QChartView *importance_chart = nullptr;
    QBarSet *importance_bars = nullptr;

    void _on_xl_check();
    void _on_mlflow_check();
    void _on_mlflow_register_model_check();
    void _on_jupyter_check();
    void _on_delete_all_check();
    void _on_help_button();
    void _on_xl_path_button();

private:
    void _show_explanation(bool classification);
    void _show_fairness(bool classification);
};
