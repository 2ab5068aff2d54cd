#pragma once

// Minimal dialogs of the recipe: the step list and one step's text (the other worksheet
// dialogs have files of their own). Each is modal, a child of `parent`, checks its own input and
// leaves its result in public members that the caller reads after exec(). Inner questions and
// choosers go through the modal seam.

#include "foundation/savemode.h"

#include "zelvorantcore/engine/dataframe.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QVBoxLayout;
class WorksheetManager;

// The text of one recipe step (a filter, a formula, or code over several lines), in a box wide
// and tall enough to read it.
class StepTextDialog : public QDialog
{
    Q_OBJECT

public:
    StepTextDialog(QWidget *parent, const QString &label, const QString &text, bool is_code);

    QPlainTextEdit *text_edit = nullptr;
};

// The recipe: every step listed; all but the load step may be struck out, filter, formula, code
// and SQL steps edited. Works on a deep copy.
class StepsDialog : public QDialog
{
    Q_OBJECT

public:
    StepsDialog(QWidget *parent, const StepList &original_step_list, const QString &tab_name = {}, int tab_id = -1);

    void edit_step(int row);
    void accept() override;

    StepList updated_step_list;
    bool change_made = false;
    bool load_step_changed = false;
    QListWidget *step_list_widget = nullptr;

private:
    void _refresh_row(int row);
};
