// Renders the formula editor in both themes to PNG (not a test): formula_screens <folder> [dark].
// One picture with UPPER chosen and both tests on, one with a type hint under the parameters, and
// the user-defined function editor: empty, after a failing Run and after a failing Register; and
// the editor still open on a formula that cannot be read, with the error box it showed.

#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"

#include "common/commonwidgets_editors.h"
#include "foundation/modalseam.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTreeWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    AppStarter starter(&app);
    set_screens_theme(starter, dark);

    QTemporaryDir dir;
    QFile rows(dir.filePath("f.jsonl"));
    rows.open(QIODevice::WriteOnly);
    for (int i = 0; i < 20; ++i)
        rows.write("[" + QByteArray::number(i) + "," + QByteArray::number(i * 1.5) + ",\"city " + QByteArray::number(i) + "\"]\n");
    rows.close();
    QFile meta(dir.filePath("f.json"));
    meta.open(QIODevice::WriteOnly);
    meta.write(R"({"columns":[{"name":"id","dtype":"int64"},{"name":"unit price","dtype":"float64"},)"
               R"({"name":"city","dtype":"object"}],"rows":20})");
    meta.close();
    const DataFrame::Ptr df = PyRunner::read_frame_files(QDir(dir.path()), "f");

    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");
    FormulaDialog dialog(nullptr, df);
    dialog.show();
    dialog.ui->searchLineEdit->setText("uppr");
    dialog.arr_param_combo.value(0)->setCurrentText("city");
    dialog.ui->testFunctionCheckBox->click();
    dialog.ui->formulaTextEdit->setPlainText("UPPER(col[city])");
    dialog.ui->newColumnNameLineEdit->setText("UPPER_city");
    dialog.ui->testFormulaCheckBox->click();
    // The live tests answer from another thread.
    while (dialog.instant_tests_running() > 0)
        app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    app.processEvents();
    dialog.grab().save(QDir(out_dir).filePath("formula" + suffix));

    // A number column given to a function of texts: the hint under the parameter grid.
    dialog.arr_param_combo.value(0)->setCurrentText("unit price");
    while (dialog.instant_tests_running() > 0)
        app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    // At the size the dialog has: a user sees the hint appear without resizing the window.
    app.processEvents();
    dialog.grab().save(QDir(out_dir).filePath("formula_typehint" + suffix));

    // OK on a formula that cannot be read: the box says why and the dialog keeps the text.
    shoot_boxes_as(out_dir, QStringLiteral("formula_ok_error_box"), dark ? QStringLiteral("_dark") : QStringLiteral("_light"));
    const QString typed = dialog.ui->formulaTextEdit->toPlainText();
    dialog.ui->formulaTextEdit->setPlainText(QStringLiteral("UPPER(col[city]) +* 2"));
    dialog.ui->okPushButton->click();
    ModalSeam::set_handler({});
    app.processEvents();
    dialog.grab().save(QDir(out_dir).filePath("formula_ok_error" + suffix));
    dialog.ui->formulaTextEdit->setPlainText(typed);

    dialog.ui->addUDFPushButton->click();
    dialog.adjustSize();
    app.processEvents();
    dialog.grab().save(QDir(out_dir).filePath("formula_udf" + suffix));

    // Code whose third line fails when it runs: the error below, that line selected.
    const auto run_and_shoot = [&](QPushButton *button, const QString &name) {
        button->click();
        while (dialog.udf_run_in_progress())
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        app.processEvents();
        dialog.grab().save(QDir(out_dir).filePath(name + suffix));
    };
    dialog.udf_code_text_edit->setPlainText("import math\n\nrate = 1 / 0\n\ndef udf_rate(x):\n    return x * rate\n");
    dialog.ui->testUDFLineEdit->setText("udf_rate(2)");
    run_and_shoot(dialog.ui->runUDFPushButton, "formula_udf_run_error");
    dialog.udf_code_text_edit->setPlainText("def udf_half(x):\n    return x / 2\n\nundefined_name + 1\n");
    run_and_shoot(dialog.ui->registerUDFPushButton, "formula_udf_register_error");
    return 0;
}
