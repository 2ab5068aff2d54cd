// The code export dialog: one data platform and one code template at a time whatever is clicked,
// its default engine, and the export name and options as the form holds them.

#include "dialogs/codeexportdialog.h"

#include <QTest>

Q_DECLARE_METATYPE(ZLVEng)

namespace {

// The checked boxes: platforms, then templates.
QString checked(const CodeExportDialog &dialog)
{
    // The names come out in the list's order, not in the order of the clicks. A second platform or
    // template left checked adds a word, so comparing the whole text also proves that the others
    // are off.
    const CodeExportDialogOutcome o = dialog.outcome();
    QStringList names;
    const QList<std::pair<bool, const char *>> boxes{
        {o.pandas, "pandas"}, {o.dask, "dask"}, {o.rapids, "rapids"}, {o.rapids_dask, "rapids_dask"},
        {o.spark, "spark"}, {o.jupyter, "jupyter"}, {o.python_lib, "python_lib"}, {o.airflow, "airflow"}};
    for (const auto &[on, name] : boxes) {
        if (on)
            names << QLatin1String(name);
    }
    return names.join(QLatin1Char(' '));
}

} // namespace

class TstCodeExportDialog : public QObject
{
    Q_OBJECT

private slots:
    void default_engine_data();
    void default_engine();
    void clicks_keep_one_choice_per_group_data();
    void clicks_keep_one_choice_per_group();
    void name_options_and_title();
};

void TstCodeExportDialog::default_engine_data()
{
    QTest::addColumn<ZLVEng>("engine");
    QTest::addColumn<QString>("checked");
    QTest::newRow("PANDAS") << ZLVEng::PANDAS << "pandas airflow";
    // AUTO gives the same choice as PANDAS; the template is airflow for each engine listed.
    QTest::newRow("AUTO") << ZLVEng::AUTO << "pandas airflow";
    QTest::newRow("DASK") << ZLVEng::DASK << "dask airflow";
    QTest::newRow("RAPIDS_DASK") << ZLVEng::RAPIDS_DASK << "rapids_dask airflow";
    QTest::newRow("SPARK") << ZLVEng::SPARK << "spark airflow";
}

void TstCodeExportDialog::default_engine()
{
    QFETCH(ZLVEng, engine);
    QFETCH(QString, checked);
    CodeExportDialog dialog(nullptr, QStringLiteral("sales"), engine);
    // QFETCH declares a local variable named checked, which hides the function; the leading ::
    // reaches the function.
    QCOMPARE(::checked(dialog), checked);
    CodeExportDialog without(nullptr, QStringLiteral("sales"));
    QCOMPARE(::checked(without), QStringLiteral("pandas airflow"));
}

// The clicks are object names of buttons, clicked from left to right on a dialog that starts with
// pandas and airflow checked, so a group that isn't clicked keeps that default.
void TstCodeExportDialog::clicks_keep_one_choice_per_group_data()
{
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QString>("checked");
    QTest::newRow("dask logo") << QStringList{"daskPushButton"} << "dask airflow";
    // A second click would normally clear a check box; here it has to stay on, or the group would
    // be empty.
    QTest::newRow("checked spark box again") << QStringList{"sparkCheckBox", "sparkCheckBox"} << "spark airflow";
    QTest::newRow("checked pandas box") << QStringList{"pandasCheckBox"} << "pandas airflow";
    QTest::newRow("RAPIDS+DASK box") << QStringList{"rapidsPushButton", "rapidsDaskCheckBox"} << "rapids_dask airflow";
    QTest::newRow("python library then airflow box")
        << QStringList{"pythonLibPushButton", "airflowCheckBox"} << "pandas airflow";
    QTest::newRow("python library button") << QStringList{"pythonLibPushButton"} << "pandas python_lib";
    QTest::newRow("jupyter box twice") << QStringList{"jupyterCheckBox", "jupyterCheckBox"} << "pandas jupyter";
    // Traced by group: the platform goes spark, dask, dask again, rapids, and the template
    // jupyter, then python_lib, so the last click in a group decides.
    QTest::newRow("many") << QStringList{"sparkPushButton", "jupyterPushButton", "daskCheckBox", "daskCheckBox",
                                         "pythonLibCheckBox", "rapidsCheckBox"}
                          << "rapids python_lib";
}

void TstCodeExportDialog::clicks_keep_one_choice_per_group()
{
    QFETCH(QStringList, clicks);
    QFETCH(QString, checked);
    CodeExportDialog dialog(nullptr, QStringLiteral("sales"));
    for (const QString &name : clicks) {
        // QAbstractButton covers both the push buttons and the check boxes. A misspelled name ends
        // the row with that name as the message instead of a null pointer being clicked.
        auto *widget = dialog.findChild<QAbstractButton *>(name);
        QVERIFY2(widget, qPrintable(name));
        widget->click();
    }
    QCOMPARE(::checked(dialog), checked);
}

void TstCodeExportDialog::name_options_and_title()
{
    // The * is kept: neither the edit nor the outcome changes the name.
    CodeExportDialog dialog(nullptr, QStringLiteral("my*sales"), ZLVEng::DASK);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Export Code and Deploy to Production"));
    QCOMPARE(dialog.ui->export_name_edit->text(), QStringLiteral("my*sales"));
    const CodeExportDialogOutcome outcome = dialog.outcome();
    QCOMPARE(outcome.export_name, QStringLiteral("my*sales"));
    QVERIFY(outcome.view_exported_code);
    QVERIFY(outcome.save_conn_to_file);
    QVERIFY(!outcome.save_cloud_credentials);
    QVERIFY(dialog.ui->header_img_label->text().isEmpty() || !dialog.ui->header_img_label->pixmap().isNull());
    // An unknown template throws, but by then the template boxes are cleared: airflow is gone and
    // dask remains, as the next line checks.
    QVERIFY_THROWS_EXCEPTION(ZLVError, dialog._handle_data_template_selection(QStringLiteral("NOTEBOOK")));
    QCOMPARE(checked(dialog), QStringLiteral("dask"));
    dialog.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

// The caller takes ownership; main keeps the object in a unique_ptr.
QObject *create_tst_codeexportdialog()
{
    return new TstCodeExportDialog;
}

#include "tst_codeexportdialog.moc"
