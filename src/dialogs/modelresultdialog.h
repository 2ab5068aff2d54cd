#pragma once

// The window a worksheet page opens when a model build finished with a score: how long the
// build took, how good the model is (with a help box on the measure), and the follow-ups the page
// carries out after OK. Owned by its opener; GUI thread.

#include "common/commonwidgets_dialog.h"
#include "zelvorantcore/protocol/api_def_models.h"

#include <QString>

#include <memory>

namespace Ui {
class FormModelresult;
}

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

    std::unique_ptr<Ui::FormModelresult> ui;
    ModelConfig model_config;
    // What the help button explains; a general text unless the measure is known.
    QString help_text;

    void _on_xl_check();
    void _on_mlflow_check();
    void _on_mlflow_register_model_check();
    void _on_jupyter_check();
    void _on_delete_all_check();
    void _on_help_button();
    void _on_xl_path_button();
};
