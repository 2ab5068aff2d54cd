// The Excel round-trip dialog: the sampling it opens on for a worksheet's size, the checks of the
// typed row count against the worksheet and the sheet limit, the export path, and the import with
// and without a Cloud Worker.

#include "dialogs/xlprepdialog.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"

#include "zelvorantcore/base/core_def.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Kept as qint64 so that MAX, MAX + 1 and MAX + 5 can be streamed straight into the qint64 data
// columns, which accept only their exact type.
constexpr qint64 MAX = CoreDef::MAX_EXCEL_ROWS;

// What the dialog shows: the sampling choice, the technique, the row field and whether it is on.
QString state(const XLPrepDialog &dialog)
{
    // The four-argument arg() fills all places in one pass, so typed text containing a percent
    // sign is not expanded again. An empty row field leaves two spaces in a row, as in "Random
    // RANDOM  on".
    return QStringLiteral("%1 %2 %3 %4")
        .arg(dialog.ui->samplingTechniqueComboBox->currentText(), dialog.sampling_technique,
             dialog.ui->numberofRowsLineEdit->text(),
             dialog.ui->numberofRowsLineEdit->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"));
}

// Flattens the recorded requests into prefixed strings, so one list comparison checks the kind,
// wording and order together. A request of any other kind is left out here, though script.count()
// may still count it.
QStringList requests(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << QStringLiteral("box: ") + request.text;
        else if (request.kind == ModalSeam::Kind::SaveFileName)
            texts << QStringLiteral("save: ") + request.title;
        else if (request.kind == ModalSeam::Kind::OpenFileName)
            texts << QStringLiteral("open: ") + request.title;
    }
    return texts;
}

// Carries the "box: " prefix that requests() adds. The limit is spelled out instead of built from
// MAX, so a change of the constant shows up as a mismatch with the message.
const QString TOO_MANY = QStringLiteral("box: An error occurred:\n\nExcel doesn't support more than 1048575 rows in a "
                                        "single sheet. \n\nPlease select a sampling technique and number of rows to "
                                        "export");
const QString NOT_A_NUMBER = QStringLiteral("box: Please enter a number for rows.");
const QString SAVE = QStringLiteral("save: Excel for Data Prep");

} // namespace

// Drives XLPrepDialog by setting its widgets and clicking its buttons, while a ModalScript answers
// the message boxes and file choosers it raises and records them. Results are read from operation,
// file_name and result(). The last used folder is shared application state, so tests that depend
// on it set it before they create the dialog.
class TstXLPrepDialog : public QObject
{
    Q_OBJECT

private slots:
    void opens_on_sampling_for_row_count_data();
    void opens_on_sampling_for_row_count();
    void export_checks_typed_rows_data();
    void export_checks_typed_rows();
    void export_path_ends_in_xlsx_data();
    void export_path_ends_in_xlsx();
    void save_all_and_back();
    void import_without_worker();
    void import_with_worker();
};

void TstXLPrepDialog::opens_on_sampling_for_row_count_data()
{
    QTest::addColumn<qint64>("row_count");
    QTest::addColumn<QString>("state");
    QTest::newRow("empty") << qint64(0) << "Save All ALL 0 off";
    QTest::newRow("7") << qint64(7) << "Save All ALL 7 off";
    QTest::newRow("1000") << qint64(1000) << "Save All ALL 1000 off";
    // The switch lies between 1000 and 1001 rows. Up to 1000 everything is saved and the field is
    // locked to the row count; above that the dialog opens on the top 1000 with the field
    // editable.
    QTest::newRow("1001") << qint64(1001) << "Top TOP 1000 on";
    QTest::newRow("MAX") << MAX << "Top TOP 1000 on";
    QTest::newRow("MAX+1") << MAX + 1 << "Top TOP 1000 on";
}

void TstXLPrepDialog::opens_on_sampling_for_row_count()
{
    QFETCH(qint64, row_count);
    QFETCH(QString, state);
    ModalScript script;
    XLPrepDialog dialog(nullptr, QStringLiteral("sales"), row_count, true);
    // The fetched local named state hides the helper function, hence the leading colons.
    QCOMPARE(::state(dialog), state);
    // Opening must not raise any box, not even for a worksheet above the sheet limit.
    QCOMPARE(script.count(), 0);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Prepare data with Excel or Google Sheets"));
    QStringList items;
    for (int i = 0; i < dialog.ui->samplingTechniqueComboBox->count(); ++i)
        items << dialog.ui->samplingTechniqueComboBox->itemText(i);
    QCOMPARE(items, (QStringList{"Save All", "Top", "Random", "Bottom"}));
    // As wide as the row count with two more digits.
    QCOMPARE(dialog.ui->numberofRowsLineEdit->maximumWidth(),
             QFontMetrics(dialog.ui->numberofRowsLineEdit->font()).horizontalAdvance(QString::number(row_count) + "00"));
    // For 7 rows the measured text is "700": the zeros are appended as characters. The literal
    // checks this without repeating the formula above.
    if (row_count == 7)
        QCOMPARE(dialog.ui->numberofRowsLineEdit->maximumWidth(),
                 QFontMetrics(dialog.ui->numberofRowsLineEdit->font()).horizontalAdvance(QStringLiteral("700")));
}

void TstXLPrepDialog::export_checks_typed_rows_data()
{
    QTest::addColumn<qint64>("row_count");
    // An index into the combo box: 0 is Save All, 1 Top, 2 Random and 3 Bottom.
    QTest::addColumn<int>("technique");
    QTest::addColumn<QString>("typed");
    // What was asked, in order; the state afterwards; the outcome.
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("operation");
    QTest::newRow("abc") << qint64(5000) << 1 << "abc" << QStringList{NOT_A_NUMBER} << "Top TOP abc on" << "";
    QTest::newRow("empty") << qint64(5000) << 2 << "" << QStringList{NOT_A_NUMBER} << "Random RANDOM  on" << "";
    QTest::newRow("-5") << qint64(5000) << 1 << "-5" << QStringList{NOT_A_NUMBER} << "Top TOP -5 on" << "";
    // Zero is refused for a sampling technique, while the empty worksheet below may export zero
    // rows through Save All.
    QTest::newRow("0") << qint64(5000) << 3 << "0" << QStringList{NOT_A_NUMBER} << "Bottom BOTTOM 0 on" << "";
    // Surrounding blanks and a plus sign are accepted, and the field keeps the text exactly as
    // typed.
    QTest::newRow("blanks and sign") << qint64(5000) << 1 << " +12 " << QStringList{SAVE} << "Top TOP  +12  on"
                                     << "export";
    QTest::newRow("all of an empty worksheet") << qint64(0) << 0 << "0" << QStringList{SAVE} << "Save All ALL 0 off"
                                               << "export";
    // Asking for 6000 of 5000 rows is not an error. The dialog falls back to Save All, shows 5000
    // and goes on to the file chooser.
    QTest::newRow("above row count") << qint64(5000) << 1 << "6000" << QStringList{SAVE} << "Save All ALL 5000 off"
                                     << "export";
    // The limit itself is allowed for a typed count: 1048575 rows pass with Random, although Save
    // All is refused on a worksheet of that size.
    QTest::newRow("MAX typed on MAX rows passes") << MAX << 2 << QString::number(MAX) << QStringList{SAVE}
                                                  << "Random RANDOM 1048575 on" << "export";
    // 1048576 exceeds the worksheet, so Save All is tried. That is refused at exactly MAX rows and
    // leaves Random with 1000, yet the export still continues to the chooser.
    QTest::newRow("above row count on MAX rows")
        << MAX << 1 << QString::number(MAX + 1) << QStringList{TOO_MANY, SAVE} << "Random RANDOM 1000 on" << "export";
    // The worksheet has 1048580 rows, so 1048576 is within it but over the sheet limit. One box
    // appears, the choice is reset to Random with 1000, and the export stops.
    QTest::newRow("above MAX") << MAX + 5 << 1 << QString::number(MAX + 1) << QStringList{TOO_MANY}
                               << "Random RANDOM 1000 on" << "";
    // 9999999 exceeds both bounds. The fallback to Save All raises the first box and the limit
    // check the second, and no file is asked for.
    QTest::newRow("above row count and MAX")
        << MAX + 5 << 1 << "9999999" << QStringList{TOO_MANY, TOO_MANY} << "Random RANDOM 1000 on" << "";
}

void TstXLPrepDialog::export_checks_typed_rows()
{
    QFETCH(qint64, row_count);
    QFETCH(int, technique);
    QFETCH(QString, typed);
    QFETCH(QStringList, asked);
    QFETCH(QString, state);
    QFETCH(QString, operation);
    QTemporaryDir dir;
    appstatus_glbl().last_used_folder = dir.path();
    ModalScript script;
    XLPrepDialog dialog(nullptr, QStringLiteral("sales"), row_count, true);
    // The technique is set before the text because choosing one can rewrite the row field, as
    // save_all_and_back() shows for Save All.
    dialog.ui->samplingTechniqueComboBox->setCurrentIndex(technique);
    dialog.ui->numberofRowsLineEdit->setText(typed);
    const QString path = dir.filePath(QStringLiteral("sales.xlsx"));
    // Two answers are queued because no row expects more than two requests. Either may be a box or
    // a chooser, so both callbacks look at the kind before they reply.
    script.answer([&](const ModalSeam::Request &request) {
        if (request.kind == ModalSeam::Kind::SaveFileName) {
            // The chooser starts on the page's name in the last folder.
            if (request.dir != path || request.filter != QLatin1String("Excel (*.xlsx)"))
                return ModalSeam::Answer::cancelled();
            return ModalSeam::Answer::ok(path);
        }
        return ModalSeam::Answer::pressed(QMessageBox::Ok);
    });
    script.answer([&](const ModalSeam::Request &request) {
        return request.kind == ModalSeam::Kind::SaveFileName ? ModalSeam::Answer::ok(path)
                                                             : ModalSeam::Answer::pressed(QMessageBox::Ok);
    });
    dialog.ui->exportPushButton->click();
    QCOMPARE(requests(script), asked);
    QCOMPARE(::state(dialog), state);
    QCOMPARE(dialog.operation, operation);
    // Rejected is also the initial result of a QDialog, so after a refused export this shows only
    // that the dialog was not accepted.
    QCOMPARE(dialog.result(), operation.isEmpty() ? int(QDialog::Rejected) : int(QDialog::Accepted));
    QCOMPARE(dialog.file_name, operation.isEmpty() ? QString() : path);
}

void TstXLPrepDialog::export_path_ends_in_xlsx_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("file_name");
    // These paths need not exist, since only the returned name is compared. The suffix test
    // ignores case, and a different suffix is kept and extended, so out.csv becomes out.csv.xlsx.
    QTest::newRow("no suffix") << "/data/out" << "/data/out.xlsx";
    QTest::newRow("other suffix") << "/data/out.csv" << "/data/out.csv.xlsx";
    QTest::newRow("upper case") << "/data/OUT.XLSX" << "/data/OUT.XLSX";
    QTest::newRow("cancelled") << "" << "";
}

void TstXLPrepDialog::export_path_ends_in_xlsx()
{
    QFETCH(QString, chosen);
    QFETCH(QString, file_name);
    ModalScript script;
    // An empty chosen path stands for the user cancelling the chooser, after which the operation
    // must stay empty too.
    script.answer(chosen.isEmpty() ? ModalSeam::Answer::cancelled() : ModalSeam::Answer::ok(chosen));
    XLPrepDialog dialog(nullptr, QStringLiteral("sales"), 10, true);
    dialog.ui->exportPushButton->click();
    QCOMPARE(script.count(), 1);
    QCOMPARE(dialog.file_name, file_name);
    QCOMPARE(dialog.operation, chosen.isEmpty() ? QString() : QStringLiteral("export"));
    QCOMPARE(dialog.sampling_technique, QStringLiteral("ALL"));
}

void TstXLPrepDialog::save_all_and_back()
{
    ModalScript script;
    XLPrepDialog small(nullptr, QStringLiteral("sales"), 500, true);
    small.ui->samplingTechniqueComboBox->setCurrentIndex(1);
    // With only 500 rows Top offers 500, not the 1000 used for larger worksheets.
    QCOMPARE(state(small), QStringLiteral("Top TOP 500 on"));
    small.ui->numberofRowsLineEdit->setText(QStringLiteral("20"));
    // Going back to Save All discards the typed 20, restores the full row count and locks the
    // field again.
    small.ui->samplingTechniqueComboBox->setCurrentIndex(0);
    QCOMPARE(state(small), QStringLiteral("Save All ALL 500 off"));
    // Checked before the second dialog exists, because both share this script and the later list
    // must hold only that dialog's request.
    QCOMPARE(script.count(), 0);

    // A worksheet of exactly the sheet limit cannot use "Save All".
    XLPrepDialog full(nullptr, QStringLiteral("sales"), MAX, true);
    // This worksheet opens on Top, so ending on Random shows that the refusal picks its own
    // fallback and does not return to the earlier choice.
    full.ui->samplingTechniqueComboBox->setCurrentIndex(0);
    QCOMPARE(requests(script), QStringList{TOO_MANY});
    QCOMPARE(state(full), QStringLiteral("Random RANDOM 1000 on"));
    full.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(full.result(), int(QDialog::Rejected));
    QVERIFY(full.operation.isEmpty());
}

void TstXLPrepDialog::import_without_worker()
{
    ModalScript script;
    // Answers are used in the order they are queued: the first click on Import gets No, the second
    // gets Yes.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    // The last argument says whether a Cloud Worker is present; false makes Import ask for a move
    // first.
    XLPrepDialog dialog(nullptr, QStringLiteral("sales"), 10, false);
    dialog.ui->importPushButton->click();
    QCOMPARE(script.count(), 1);
    const ModalSeam::Request &asked = script.last();
    QCOMPARE(asked.title, QStringLiteral("Cloud Worker required"));
    QCOMPARE(asked.text,
             QStringLiteral("This operation requires a Cloud Worker.\n\nWould you like to upload your data to a Cloud "
                            "Worker?"));
    QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(asked.default_button, QMessageBox::Yes);
    // Declining leaves no operation behind and the dialog usable, so Import can be clicked again
    // below.
    QVERIFY(dialog.operation.isEmpty());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    dialog.ui->importPushButton->click();
    QCOMPARE(requests(script).size(), 2);
    // Agreeing ends the dialog with a request to move, not with an import. No file chooser was
    // shown, hence the empty file name.
    QCOMPARE(dialog.operation, QStringLiteral("move_to_cloud"));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.file_name.isEmpty());
}

void TstXLPrepDialog::import_with_worker()
{
    QTemporaryDir dir;
    // A subfolder different from the starting folder makes the update of the last used folder
    // visible. The workbook itself is never created; only its path matters here.
    const QString folder = dir.filePath(QStringLiteral("edits"));
    QVERIFY(QDir().mkpath(folder));
    const QString book = folder + QStringLiteral("/sales.xlsx");
    appstatus_glbl().last_used_folder = dir.path();
    ModalScript script;
    script.answer(ModalSeam::Answer::cancelled());
    script.answer(ModalSeam::Answer::ok(book));
    XLPrepDialog dialog(nullptr, QStringLiteral("sales"), 10, true);
    dialog.ui->importPushButton->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // A cancelled chooser must not move the last used folder.
    QCOMPARE(appstatus_glbl().last_used_folder, dir.path());
    dialog.ui->importPushButton->click();
    QCOMPARE(requests(script), (QStringList{"open: Open Excel or Zelvorant AI Data Prep File",
                                            "open: Open Excel or Zelvorant AI Data Prep File"}));
    // The second chooser still starts in the original folder, since the folder changes only once a
    // file has been picked.
    QCOMPARE(script.last().dir, dir.path());
    QCOMPARE(script.last().filter, QStringLiteral("Excel or Zelvorant AI Data Prep files (*.xlsx *.dp)"));
    QCOMPARE(dialog.operation, QStringLiteral("import"));
    QCOMPARE(dialog.file_name, book);
    QCOMPARE(appstatus_glbl().last_used_folder, folder);
}

// Gives code outside this file a way to create the test, whose class is defined only here. The
// object has no parent, so the caller takes ownership.
QObject *create_tst_xlprepdialog()
{
    return new TstXLPrepDialog;
}

#include "tst_xlprepdialog.moc"
