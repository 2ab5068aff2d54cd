// Renders the formula editor in both themes to PNG (not a test): formula_screens <folder> [dark].
// One picture with UPPER chosen and both tests on, one of the user-defined function editor.

#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"

#include "common/commonwidgets_editors.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "zelvorantcore/engine/pyrunner.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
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
    dialog.adjustSize();
    app.processEvents();
    dialog.grab().save(QDir(out_dir).filePath("formula" + suffix));

    dialog.ui->addUDFPushButton->click();
    dialog.adjustSize();
    app.processEvents();
    dialog.grab().save(QDir(out_dir).filePath("formula_udf" + suffix));
    return 0;
}
