// The model build form: the names, texts, starting values and focus order its dialog and the
// worksheet page rely on.

#include "dialogs/dialogs_forms.h"
#include "tab_stops.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

// Text of a widget as the user sees it: button or label text, else the line edit's text.
QString shown_text(QObject *object)
{
    if (auto *edit = qobject_cast<QLineEdit *>(object))
        return edit->text();
    // The property is read by name, so one helper serves labels, push buttons, tool buttons and
    // check boxes alike. An object without a "text" property gives an invalid variant and so an
    // empty string, not an error.
    return object->property("text").toString();
}

// Labels and buttons have no such property and give an empty string, which is why their rows in
// widgets_data() leave the placeholder column blank.
QString placeholder(QObject *object)
{
    return object->property("placeholderText").toString();
}

// The widget or layout in a grid cell, by object name; empty when the cell is empty.
QString cell_name(QGridLayout *grid, int row, int column)
{
    // A cell that no item covers gives null, which becomes the "" the expected rows use. An item
    // spanning several cells is found from each of them, so grids() checks the spans separately.
    QLayoutItem *item = grid->itemAtPosition(row, column);
    if (!item)
        return {};
    // widget() is null for nested layouts and for spacers, so those two are told apart only after
    // this test.
    if (item->widget())
        return item->widget()->objectName();
    // A spacer has no object name. The marker keeps it distinct from an empty cell, so a stray
    // spacer fails a comparison with "".
    return item->layout() ? item->layout()->objectName() : QString("<spacer>");
}

} // namespace

// Tests the bare form on a plain QDialog, without the class that drives it, so each value read
// here is one that setupUi() left behind. Qt Test runs the private slots as tests; a slot ending
// in _data fills the table for the slot of the same name.
class TstModelBuildForm : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and again before each row of a data table. A text or size
    // changed by one test therefore never reaches the next.
    void init()
    {
        dialog = std::make_unique<QDialog>();
        ui = std::make_unique<Ui::FormModelbuild>();
        ui->setupUi(dialog.get());
    }
    void cleanup()
    {
        // The form goes first, while the dialog that holds the widgets it points to still exists.
        ui.reset();
        dialog.reset();
    }

    void window()
    {
        QCOMPARE(dialog->objectName(), QString("build_model_dialog"));
        // Read before the dialog is shown, so this is the size the form asks for and not one a
        // layout or window manager settled on.
        QCOMPARE(dialog->size(), QSize(736, 502));
        QCOMPARE(dialog->windowTitle(), QString("Build AI Models to Predict the Unknown using AutoML"));
        QCOMPARE(dialog->layout(), ui->verticalLayout_2);
        // The column from top to bottom; nullptr stands for a spacer, here at positions 3 and 6.
        // Widgets and layouts share the list as QObject pointers, so both can be compared by
        // identity.
        const QList<QObject *> order = {ui->horizontalLayout_4,  ui->model_desc_label, ui->model_desc_text_edit,
                                        nullptr,                 ui->advanced_button,  ui->advanced_frame,
                                        nullptr,                 ui->buttonBox};
        // Comparing the count first guarantees that itemAt() returns an item for each index of the
        // loop below.
        QCOMPARE(ui->verticalLayout_2->count(), order.size());
        for (int i = 0; i < order.size(); ++i) {
            QLayoutItem *item = ui->verticalLayout_2->itemAt(i);
            if (!order[i]) {
                QVERIFY2(item->spacerItem(), qPrintable(QString::number(i)));
                continue;
            }
            // QWidget and QLayout pointers have no common type for the conditional operator; the
            // cast of one branch makes both QObject pointers.
            QObject *placed = item->widget() ? static_cast<QObject *>(item->widget()) : item->layout();
            QCOMPARE(placed, order[i]);
        }
        QCOMPARE(ui->verticalLayout_2->itemAt(3)->sizeHint(), QSize(5, 5));
        // The two spacers differ: the one above the Advanced button is a fixed gap of 5 by 5,
        // while the one above the button box may grow with the window's height.
        QCOMPARE(ui->verticalLayout_2->itemAt(3)->expandingDirections() & Qt::Vertical, Qt::Orientations());
        QVERIFY(ui->verticalLayout_2->itemAt(6)->expandingDirections() & Qt::Vertical);
        QCOMPARE(ui->horizontalLayout_4->itemAt(0)->widget(), ui->header_img_label);
        QCOMPARE(ui->horizontalLayout_4->itemAt(1)->layout(), ui->main_options_grid);
        // The advanced options are children of the frame and the frame is a child of the dialog,
        // so hiding the frame hides all of them at once.
        QCOMPARE(ui->advanced_frame->parentWidget(), dialog.get());
        QCOMPARE(ui->fairness_help_button->parentWidget(), ui->advanced_frame);
        QCOMPARE(ui->advanced_frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(ui->verticalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
        // The frame's own layout has no margins; the indent of the advanced options comes from
        // this inner grid alone.
        QCOMPARE(ui->advanced_options_grid->contentsMargins().left(), 10);
        QCOMPARE(ui->advanced_frame->layout(), ui->verticalLayout);
        QCOMPARE(ui->verticalLayout->itemAt(0)->layout(), ui->advanced_options_grid);
    }

    // Every widget by name: its text (or placeholder) and tool tip as the dialog and page read them.
    void widgets_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<QString>("tool_tip");
        // Tips are compared character for character, so blanks before a line break and at the end
        // of a text count.
        const QString target_tip = "Target (objective) is the column that you would like to build the model for.\n\n"
                                   "After you build a model based on past data, you can predict the future with "
                                   "unseen data.";
        const QString fairness_tip =
            "Fairness in AI refers to correcting algorithmic bias in automated decision processes. \n\nBy selecting "
            "sensitive features you will get an additional fairness analysis.\n\nExample sensitive features:\n(in "
            "alphabetic order)\n\nAge\nDisability\nGender identity\nMilitary status\nNational origin\nParenting "
            "status\nPregnancy\nRace\nReligion\nSex\nSexual orientation";
        const QString type_tip = "Classification: Predict a class or type, such as an email being spam or not spam. "
                                 "\n\nRegression: Predict a number, such as sales revenue.";
        const QString gpu_tip = "Will use GPUs if your Cloud Worker has them.\n\nGPUs and/or more cloud capacity "
                                "usually builds models faster and improves final model quality (accuracy). \n\nPlease "
                                "note that models built with GPUs does not necessarily need GPUs to predict with "
                                "them.  ";
        const QString explain_tip = "Create additional graphics and analysis to better understand *how* the created "
                                    "AI model works. \n\nThese artifacts can be used to prevent design errors and "
                                    "also to build responsible and ethical AI systems. ";
        const QString log_tip = "Logs the experiment in a Mlflow database under the specified name.\n\nIf no database "
                                "is configured in Zelvorant AI settings/preferences page, a default local database "
                                "on the Cloud Worker is used. ";
        const QString excel_tip =
            "Build a restricted AI model which can be saved inside an Excel / Google Sheets file and the formula "
            "repeats for the selected rows. Too many rows can make the Excel file slower to open. \n\nThis model type "
            "is easier to share and will only use certain algorithms and sometimes limit the capabilities to be able "
            "to fit inside Excel. \n\nIn some cases Excel models will not predict as precise as the full-featured "
            "one. ";
        const QString full_tip = "Build an unrestricted AI model that can be used within Zelvorant AI app or another "
                                 "Python compatible system to make predictions with. \n\nFull-featured models are "
                                 "more advanced compared to Excel only ones and will usually make a more precise "
                                 "prediction. ";
        // The name stays a plain C string because QTest::newRow() takes one; the same string is
        // the object name to look up.
        struct Row {
            const char *name;
            QString text, placeholder, tip;
        };
        // A blank {} is a null string, which compares equal to an empty one. The doubled ampersand
        // in the explain text is the stored form: a check box shows it as a single one, where a
        // lone ampersand would mark a shortcut key.
        const QList<Row> rows = {
            {"header_img_label", "header_img", {}, {}},
            {"target_label", "Target Column:", {}, {}},
            {"target_help_button", "?", {}, target_tip},
            {"model_name_label", "Model Name:", {}, {}},
            {"model_name_edit", "", "Few words on what the model predicts", {}},
            {"model_desc_label", "Description:", {}, {}},
            {"model_desc_text_edit", "",
             "Short description of the model, contact information for others, etc. (optional)", {}},
            {"advanced_button", "Advanced", {}, {}},
            {"modeling_type_label", "Modeling Type:", {}, {}},
            {"modeling_type_help_button", "?", {}, type_tip},
            {"limit_models_label", "Limit Models to: ", {}, {}},
            {"limit_models_edit", "", "i.e: dt, lr ..", {}},
            {"limit_models_select_button", "...", {}, {}},
            {"limit_models_help_button", "?", {}, {}},
            {"training_samples_label", "Training samples:", {}, {}},
            {"training_samples_edit", "100000", {}, {}},
            {"training_samples_label2", "random rows", {}, {}},
            {"training_samples_help_button", "?", {}, "Number of rows to use for model training"},
            {"fairness_label", "Fairness Check:", {}, {}},
            {"fairness_features_edit", "", "i.e: age, race ..", {}},
            {"fairness_lookup_button", "...", {}, {}},
            {"fairness_help_button", "?", {}, fairness_tip},
            {"build_excel_check", "Build Excel model for", {}, {}},
            {"excel_rows_edit", "100", {}, {}},
            {"excel_rows_label2", "rows", {}, {}},
            {"build_excel_help_button", "?", {}, excel_tip},
            {"build_full_check", "Build full-featured (advanced) model", {}, {}},
            {"build_full_help_button", "?", {}, full_tip},
            {"log_exp_check", "Log experiment w/ name", {}, {}},
            {"log_exp_name_edit", "", "MLflow experiment name", {}},
            {"log_experiment_help_button", "?", {}, log_tip},
            {"explain_check", "Explain (+ Responsible && Ethical AI)", {}, {}},
            {"explain_help_button", "?", {}, explain_tip},
            {"use_gpu_check", "GPU Accelerated (if available on selected Cloud Worker)", {}, {}},
            {"gpu_help_button", "?", {}, gpu_tip},
            {"perf_tip_label", "Tip: More cloud capacity -> less waiting & better accuracy", {}, {}},
        };
        for (const Row &row : rows)
            QTest::newRow(row.name) << QString(row.name) << row.text << row.placeholder << row.tip;
    }
    void widgets()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, placeholder);
        QFETCH(QString, tool_tip);
        // The search by object name goes through all descendants, so widgets inside the advanced
        // frame are found as well.
        QWidget *widget = dialog->findChild<QWidget *>(name);
        QVERIFY2(widget, qPrintable(name));
        // QPlainTextEdit has no "text" property. Through shown_text() it would read as empty
        // whatever it held, and the expected "" would match without proving anything.
        if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            QCOMPARE(plain->toPlainText(), text);
        else
            QCOMPARE(shown_text(widget), text);
        // The leading :: is needed because the fetched variable of the same name hides the helper
        // function.
        QCOMPARE(::placeholder(widget), placeholder);
        QCOMPARE(widget->toolTip(), tool_tip);
    }

    // Both grids cell by cell, with the box layouts' contents left to right.
    void grids()
    {
        const QList<QStringList> main_rows = {{"target_label", "target_combo", "target_help_button"},
                                              {"model_name_label", "model_name_edit", ""}};
        for (int r = 0; r < main_rows.size(); ++r)
            for (int c = 0; c < 3; ++c)
                QCOMPARE(cell_name(ui->main_options_grid, r, c), main_rows[r][c]);
        // Nested layouts appear under their own object names, so the first cell expects
        // excel_rows_h_layout and not the check box inside it. An empty string means that nothing
        // may lie in that cell.
        const QList<QStringList> advanced_rows = {
            {"excel_rows_h_layout", "build_excel_help_button", "modeling_type_label", "modeling_type_combo",
             "modeling_type_help_button"},
            {"build_full_check", "build_full_help_button", "limit_models_label", "horizontalLayout_3",
             "limit_models_help_button"},
            {"horizontalLayout_2", "log_experiment_help_button", "training_samples_label", "training_samples_h_layout",
             "training_samples_help_button"},
            {"explain_check", "explain_help_button", "fairness_label", "horizontalLayout", "fairness_help_button"},
            {"use_gpu_check", "gpu_help_button", "", "", ""},
            {"perf_tip_label", "", "", "", ""},
        };
        // With the grid fixed at 6 by 5, the loops below visit all 30 cells, 23 of them filled.
        QCOMPARE(ui->advanced_options_grid->rowCount(), 6);
        QCOMPARE(ui->advanced_options_grid->columnCount(), 5);
        for (int r = 0; r < advanced_rows.size(); ++r)
            for (int c = 0; c < 5; ++c)
                QCOMPARE(cell_name(ui->advanced_options_grid, r, c), advanced_rows[r][c]);
        // A name found in a cell does not tell how far its item reaches, so each item must also
        // cover exactly one row and one column.
        for (int i = 0; i < ui->advanced_options_grid->count(); ++i) {
            int row, column, row_span, column_span;
            ui->advanced_options_grid->getItemPosition(i, &row, &column, &row_span, &column_span);
            QCOMPARE(row_span, 1);
            QCOMPARE(column_span, 1);
        }
        const QList<std::pair<QLayout *, QList<QWidget *>>> boxes = {
            {ui->excel_rows_h_layout, {ui->build_excel_check, ui->excel_rows_edit, ui->excel_rows_label2}},
            {ui->horizontalLayout_3, {ui->limit_models_edit, ui->limit_models_select_button}},
            {ui->horizontalLayout_2, {ui->log_exp_check, ui->log_exp_name_edit}},
            {ui->training_samples_h_layout, {ui->training_samples_edit, ui->training_samples_label2}},
            {ui->horizontalLayout, {ui->fairness_features_edit, ui->fairness_lookup_button}},
        };
        for (const auto &[box, items] : boxes) {
            // An extra item, a spacer for instance, would go unnoticed by the loop; the count
            // catches it.
            QCOMPARE(box->count(), items.size());
            for (int i = 0; i < items.size(); ++i)
                QCOMPARE(box->itemAt(i)->widget(), items[i]);
        }
    }

    void defaults_and_sizes()
    {
        // The target columns come from a worksheet, so the form itself leaves this list empty.
        QCOMPARE(ui->target_combo->count(), 0);
        QCOMPARE(ui->modeling_type_combo->count(), 2);
        QCOMPARE(ui->modeling_type_combo->itemText(0), QString("Classification"));
        QCOMPARE(ui->modeling_type_combo->itemText(1), QString("Regression"));
        QCOMPARE(ui->modeling_type_combo->currentIndex(), 0);
        QVERIFY(ui->log_exp_check->isChecked());
        QVERIFY(ui->use_gpu_check->isChecked());
        QVERIFY(ui->build_full_check->isChecked());
        QVERIFY(!ui->explain_check->isChecked());
        QVERIFY(!ui->build_excel_check->isChecked());
        // Together these describe a folded section: a button that can be pressed in, is not, and
        // points right.
        QVERIFY(ui->advanced_button->isCheckable());
        QVERIFY(!ui->advanced_button->isChecked());
        QCOMPARE(ui->advanced_button->arrowType(), Qt::RightArrow);
        QCOMPARE(ui->advanced_button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        QCOMPARE(ui->advanced_button->styleSheet(), QString("border: none;"));
        QCOMPARE(ui->buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // AlignTrailing is the same bit as AlignRight, so the value amounts to right-aligned and
        // vertically centred.
        const Qt::Alignment right = Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter;
        QCOMPARE(ui->training_samples_edit->alignment(), right);
        QCOMPARE(ui->excel_rows_edit->alignment(), right);

        // Widened and heightened, fixed parts keep their size.
        dialog->resize(1400, 1200);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // Layouts settle while events are processed, so the first width is waited for; the
        // comparisons after it read the settled layout directly.
        QTRY_COMPARE(ui->training_samples_edit->width(), 60);
        QCOMPARE(ui->excel_rows_edit->width(), 50);
        QVERIFY(ui->header_img_label->width() <= 50 && ui->header_img_label->height() <= 50);
        QCOMPARE(ui->model_desc_text_edit->height(), 120);
        QVERIFY(ui->model_name_edit->width() >= 300);
        QVERIFY(ui->target_combo->width() >= 200);
        // The label must not stretch in the widened window. Its width depends on the font, so it
        // is measured against its own size hint and not a number.
        QCOMPARE(ui->target_label->width(), ui->target_label->sizeHint().width());
        QCOMPARE(ui->model_name_edit->height(), ui->model_name_edit->sizeHint().height());
        // The bare form shows the advanced options although its button looks folded; hiding them
        // is left to the dialog class.
        QVERIFY(ui->advanced_frame->isVisible());
    }

    void tab_order()
    {
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const QList<QWidget *> links = {ui->target_combo,          ui->model_name_edit,       ui->modeling_type_combo,
                                        ui->training_samples_edit, ui->excel_rows_edit,       ui->limit_models_help_button,
                                        ui->target_help_button,    ui->modeling_type_help_button};
        QWidget *const window = dialog.get();
        // The predicate turns down only the dialog window itself, so that the window does not
        // count as a stop between two widgets.
        const auto not_the_dialog = [window](QWidget *next) { return next != window; };
        // Eight widgets make seven links; what follows the last one is not checked. Comparing
        // object names and not pointers makes a failure readable.
        for (int i = 0; i + 1 < links.size(); ++i)
            QCOMPARE(next_tab_stop(links[i], not_the_dialog)->objectName(), links[i + 1]->objectName());
    }

    void buttons_close_the_dialog_data()
    {
        // Button and result travel as int, a type the test table knows without any registration.
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("ok") << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
        QTest::newRow("cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
    }
    void buttons_close_the_dialog()
    {
        QFETCH(int, button);
        QFETCH(int, result);
        dialog->show();
        // The spy is attached before the click; the signal is sent during click() and would
        // otherwise be missed.
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        ui->buttonBox->button(QDialogButtonBox::StandardButton(button))->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), result);
        QVERIFY(!dialog->isVisible());
    }

    // The texts are put in place by setupUi(). A later retranslateUi() must leave a text changed
    // in the meantime as it is, here "Goal:", and must not disturb the others.
    void retranslate_changes_nothing()
    {
        ui->target_label->setText("Goal:");
        ui->retranslateUi(dialog.get());
        QCOMPARE(ui->target_label->text(), QString("Goal:"));
        QCOMPARE(dialog->windowTitle(), QString("Build AI Models to Predict the Unknown using AutoML"));
        QCOMPARE(ui->explain_check->text(), QString("Explain (+ Responsible && Ethical AI)"));
    }

private:
    // Members are destroyed in reverse order, so the form goes before its dialog here too, as in
    // cleanup().
    std::unique_ptr<QDialog> dialog;
    std::unique_ptr<Ui::FormModelbuild> ui;
};

// Supplies main() with a QApplication, which widgets need. The class is declared in a source file,
// so its moc output has to be included after it.
QTEST_MAIN(TstModelBuildForm)
#include "tst_modelbuildform.moc"
