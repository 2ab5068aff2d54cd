// The worksheet page's saving and export on a page of this computer: the clipboard copy holds what
// the grid shows, a busy page writes nothing, and Save As writes a worksheet file that another
// zip reader opens, with or without the data.
#include "csv_sheet.h"

#include "../testsupport/message_boxes.h"
#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/modalseam.h"
#include "worksheet/saveandexport.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// The amounts 10, 20 and 30 are all different, so a list of amounts is enough to tell which rows a
// file holds and in what order.
const QByteArray SALES = "city,amount,year\nOslo,10,2021\nLima,20,2022\nOslo,30,2023\n";

// The entries of a zip archive and the step types of its recipe, as Python's own zip and JSON
// readers see them: "entry entry ...|TYPE TYPE ...".
QString read_with_python(const QString &path)
{
    // Entry names are sorted, so the order in which they were written to the archive does not
    // matter. Step types keep the order of the recipe, which does.
    static const char *script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted(z.namelist())
    types = [s["step_type"] for s in json.loads(z.read("recipe.json"))["steps"]]
print(" ".join(names) + "|" + " ".join(str(t) for t in types))
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path});
    // Also true when python3 cannot be started. The failure is returned as text in place of the
    // result, so the comparison in the calling test fails and shows what Python reported.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return QStringLiteral("python3 failed: ") + QString::fromUtf8(python.readAllStandardError());
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

// The rows of each data entry of a worksheet file: Python's zip reader takes the entries out, DuckDB's
// Parquet reader reads them. "data: 10 30; original_data: 10 30", or "no data".
QString rows_in_worksheet_file(const QString &path, const QString &scratch)
{
    // Names are tried in a fixed order and printed only if the entry exists, so the result lists
    // data before original_data and leaves out what is absent. The entries are written to the
    // scratch folder because DuckDB reads them from disk, and a second call with the same folder
    // overwrites them.
    static const char *script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in ("data.parquet", "original_data.parquet"):
        if name in z.namelist():
            with open(sys.argv[2] + "/" + name, "wb") as out:
                out.write(z.read(name))
            print(name)
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path, scratch});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return QStringLiteral("python3 failed: ") + QString::fromUtf8(python.readAllStandardError());
    QStringList parts;
    for (const QString &entry : QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString file = QDir(scratch).filePath(entry);
        // The path goes into a quoted SQL literal, where a single quote has to be doubled.
        file.replace(QLatin1Char('\''), QStringLiteral("''"));
        // string_agg needs text, hence the cast, and gives NULL when there are no rows, which
        // coalesce turns into an empty string.
        const DataFrame::Ptr amounts = run_sql(
            {}, QStringLiteral("SELECT coalesce(string_agg(CAST(amount AS VARCHAR), ' '), '') FROM read_parquet('%1')").arg(file));
        // Drops the eight characters of .parquet, so data.parquet becomes data.
        parts << entry.chopped(8) + QStringLiteral(": ") + amounts->cell_text(0, 0);
    }
    return parts.isEmpty() ? QStringLiteral("no data") : parts.join(QStringLiteral("; "));
}

} // namespace

class TstSaveAndExport : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before each test function and again before each of its data rows, so no
    // run finds autosaved files left by the one before.
    void init() { QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively(); }

    void copy_holds_what_the_grid_shows_data();
    void copy_holds_what_the_grid_shows();
    void busy_page_writes_nothing_data();
    void busy_page_writes_nothing();
    void save_as_writes_a_file_another_reader_opens_data();
    void save_as_writes_a_file_another_reader_opens();
    void exported_parquet_keeps_a_column_of_dates_dates();
    void save_dialog_choice_sets_the_rows_in_the_file_data();
    void save_dialog_choice_sets_the_rows_in_the_file();
};

void TstSaveAndExport::copy_holds_what_the_grid_shows_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("expected");
    // Each line, the header included, has tab-separated fields and ends in a newline.
    QTest::newRow("no selection: every column")
        << QStringList() << QStringLiteral("city\tamount\tyear\nOslo\t10\t2021\nLima\t20\t2022\nOslo\t30\t2023\n");
    QTest::newRow("one column") << QStringList{QStringLiteral("amount")} << QStringLiteral("amount\n10\n20\n30\n");
    QTest::newRow("in the order selected") << QStringList{QStringLiteral("year"), QStringLiteral("city")}
                                           << QStringLiteral("year\tcity\n2021\tOslo\n2022\tLima\n2023\tOslo\n");
}

void TstSaveAndExport::copy_holds_what_the_grid_shows()
{
    QFETCH(QStringList, selected);
    QFETCH(QString, expected);
    CsvSheet sheet(SALES);
    // select_order counts from 1, and -1 means not selected. For year and then city, year gets 1,
    // city gets 2 and amount gets -1. The records themselves stay in the order city, amount, year,
    // so only select_order can produce the expected column order.
    for (ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        const int order = int(selected.indexOf(record.col_name));
        record.is_selected = order >= 0;
        record.select_order = order >= 0 ? order + 1 : -1;
    }
    // Cleared so that text from an earlier data row cannot satisfy the comparison.
    QApplication::clipboard()->clear();
    ModalScript script;
    sheet.page->copy();
    QCOMPARE(QApplication::clipboard()->text(), expected);
    // Copying must not open any dialog or message box.
    QCOMPARE(script.count(), 0);
}

void TstSaveAndExport::busy_page_writes_nothing_data()
{
    QTest::addColumn<bool>("through_dialog");
    // The busy check has to hold on both ways in: save(), which would open the dialog, and
    // _on_save_dialog_ok(), which receives an outcome already chosen.
    QTest::newRow("save") << true;
    QTest::newRow("export outcome") << false;
}

void TstSaveAndExport::busy_page_writes_nothing()
{
    QFETCH(bool, through_dialog);
    CsvSheet sheet(SALES);
    ScriptedSheetDialogs::Scope dialogs;
    ModalScript script;
    const QString target = sheet.dir.filePath(QStringLiteral("out.csv"));
    // The first flag is false for a data export and true where the tests below write a worksheet
    // file. The second says whether data is included.
    const SaveDialogOutcome outcome{false, true, std::make_shared<LocalFileConnConf>(target), {}};
    // An answer is ready although none should be asked for. If save() did open the dialog,
    // save_inputs would record it and the check below would fail.
    dialogs->save_answers.push_back(outcome);
    sheet.page->set_ready(false);
    if (through_dialog)
        sheet.page->save(SaveMode::SAVE_AS);
    else
        sheet.page->_on_save_dialog_ok(outcome);
    QCOMPARE(boxes(script).size(), 1);
    QVERIFY2(boxes(script).first().contains(QStringLiteral("still busy")), qPrintable(boxes(script).first()));
    QVERIFY(dialogs->save_inputs.isEmpty());
    // Both thread pointers are still null, so no export or save was even started; the check on the
    // target file alone could miss one still running.
    QVERIFY(!sheet.page->save_and_export().export_data_thread);
    QVERIFY(!sheet.page->save_and_export().save_ws_thread);
    QVERIFY(!QFileInfo::exists(target));
    sheet.page->set_ready(true);
}

void TstSaveAndExport::save_as_writes_a_file_another_reader_opens_data()
{
    QTest::addColumn<bool>("include_data");
    QTest::addColumn<QString>("expected");
    // LOAD comes from reading the CSV and DELETE_COLUMNS from the deletion in the test body.
    // Leaving out the data removes both Parquet entries but keeps the full recipe.
    QTest::newRow("with data") << true
                               << QStringLiteral("data.parquet manifest.json original_data.parquet recipe.json|LOAD "
                                                 "DELETE_COLUMNS");
    QTest::newRow("recipe only") << false << QStringLiteral("manifest.json recipe.json|LOAD DELETE_COLUMNS");
}

void TstSaveAndExport::save_as_writes_a_file_another_reader_opens()
{
    QFETCH(bool, include_data);
    QFETCH(QString, expected);
    CsvSheet sheet(SALES);
    // Deleting a column adds a second step to the recipe. wait_ready is needed before saving,
    // since a busy page refuses to save.
    sheet.select(QStringLiteral("year"));
    sheet.page->on_delete_column();
    sheet.wait_ready();

    ScriptedSheetDialogs::Scope dialogs;
    ModalScript script;
    const QString target = sheet.dir.filePath(QStringLiteral("sales.zlv"));
    dialogs->save_answers.push_back(SaveDialogOutcome{true, include_data, std::make_shared<LocalFileConnConf>(target), {}});
    sheet.page->save(SaveMode::SAVE_AS);
    QCOMPARE(dialogs->save_inputs.size(), 1);
    QCOMPARE(dialogs->save_inputs.first().save_mode, SaveMode::SAVE_AS);
    // save() returns while the writing is still under way and the page stays busy meanwhile. The
    // file and the result may only be looked at after wait_ready.
    QVERIFY(!sheet.page->ready());
    sheet.wait_ready();
    // Checked before the file is read, so that a failed save reports its own error text and not a
    // puzzling one from the zip reader.
    QVERIFY2(sheet.page->save_and_export().save_ws_thread->op_result.success,
             qPrintable(sheet.page->save_and_export().save_ws_thread->op_result.full_text()));
    QCOMPARE(read_with_python(target), expected);
    // Only the finished file is left: no temporary file beside it.
    QCOMPARE(QDir(sheet.dir.path()).entryList({QStringLiteral("*.zlv*")}, QDir::Files),
             QStringList{QStringLiteral("sales.zlv")});
    // The deletion above was an unsaved change, and a successful save settles it.
    QVERIFY(!sheet.page->has_changes());
}

// A column of dates alone is exported as the CSV and JSON exports write it, dates: in Parquet a
// DATE column, as the file's own schema says. A column with times of day stays a time stamp.
void TstSaveAndExport::exported_parquet_keeps_a_column_of_dates_dates()
{
    // The column seen has one time of 10:30 and one midnight: a single time of day is enough to
    // keep the whole column a time stamp. The column day has midnights only.
    CsvSheet sheet("city,day,seen\nOslo,2023-01-02,2023-01-02 10:30:00\nLima,2023-02-03,2023-02-03 00:00:00\n");
    // On the page, day is a date-time column like any other, so a DATE in the file can only come
    // from the export.
    QCOMPARE(sheet.page->wsm->ws->df.get()->column(1).dtype_name(), QStringLiteral("datetime64[ns]"));
    ScriptedSheetDialogs::Scope dialogs;
    ModalScript script;
    const QString target = sheet.dir.filePath(QStringLiteral("out.parquet"));
    dialogs->save_answers.push_back(SaveDialogOutcome{false, true, std::make_shared<LocalFileConnConf>(target), {}});
    sheet.page->save(SaveMode::EXPORT_DATA);
    sheet.wait_ready();
    // Polls for the file instead of testing once, so a file that appears shortly after the page
    // turns ready is still accepted.
    QTRY_VERIFY(QFileInfo::exists(target));
    // The file's own schema, not the client's reading of it (which shows both as date-times).
    QString quoted = target;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    // Either annotation may be NULL in the schema, so both are coalesced to text. Sorting by name
    // puts day in row 0 and seen in row 1, which the checks below rely on.
    const DataFrame::Ptr schema = run_sql(
        {}, QStringLiteral("SELECT name, coalesce(converted_type, '') AS converted, coalesce(logical_type::VARCHAR, '') "
                           "AS logical FROM parquet_schema('%1') WHERE name IN ('day', 'seen') ORDER BY name")
                .arg(quoted));
    QCOMPARE(schema->row_count(), 2);
    QCOMPARE(schema->cell(0, 0).toString(), QStringLiteral("day"));
    QCOMPARE(schema->cell(0, 1).toString(), QStringLiteral("DATE"));
    // The two annotations are joined because the time stamp may be named in either of them, and
    // the search ignores case.
    const QString seen = schema->cell(1, 1).toString() + schema->cell(1, 2).toString();
    QVERIFY2(seen.contains(QLatin1String("TIMESTAMP"), Qt::CaseInsensitive), qPrintable(seen));
}

void TstSaveAndExport::save_dialog_choice_sets_the_rows_in_the_file_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("expected");
    // The two amounts lists match because the choice of rows applies to the original data as well
    // as to the current data.
    QTest::newRow("top 1") << "Include Top" << "1" << "data: 10; original_data: 10";
    QTest::newRow("bottom 2") << "Include Bottom" << "2" << "data: 20 30; original_data: 20 30";
    // Asking for 7 of 3 rows is not an error; the file gets all three.
    QTest::newRow("more rows than there are") << "Include Top" << "7" << "data: 10 20 30; original_data: 10 20 30";
    QTest::newRow("all") << "Include All Data" << "3" << "data: 10 20 30; original_data: 10 20 30";
    QTest::newRow("none") << "Do not include data (steps only)" << "0" << "no data";
    // Random rows: two of the three, in the worksheet's order.
    QTest::newRow("random 2") << "Include Random" << "2" << "";
}

// What the save dialog says the file includes is what the file holds (the page keeps all of its
// rows), and reopening the file shows those rows.
void TstSaveAndExport::save_dialog_choice_sets_the_rows_in_the_file()
{
    QFETCH(QString, choice);
    QFETCH(QString, rows);
    QFETCH(QString, expected);
    CsvSheet sheet(SALES);
    sheet.select(QStringLiteral("year"));
    sheet.page->on_delete_column();
    sheet.wait_ready();

    const QString target = sheet.dir.filePath(QStringLiteral("sales.zlv"));
    ModalScript script;
    // Runs in place of a user at the real save dialog. Any other request is cancelled, and the
    // count check further down would show that it came. The captures are by reference, which holds
    // because script is a local of this same function.
    script.answer([&](const ModalSeam::Request &request) {
        QDialog *dialog = request.dialog;
        if (!dialog || request.title != QLatin1String("Save Worksheet"))
            return ModalSeam::Answer::cancelled();
        dialog->findChild<QComboBox *>(QStringLiteral("include_data_sampling_combo"))->setCurrentText(choice);
        // Set after the choice, so this number is the one that stands when the dialog is accepted.
        dialog->findChild<QLineEdit *>(QStringLiteral("include_data_rows_edit"))->setText(rows);
        dialog->findChild<QLineEdit *>(QStringLiteral("output_conn_edit"))->setText(target);
        dialog->accept();
        // Hands back the dialog's own result, so the page sees whatever accept() really led to.
        return ModalSeam::Answer::result(dialog->result());
    });
    sheet.page->save(SaveMode::SAVE_AS);
    sheet.wait_ready();
    QCOMPARE(script.count(), 1);
    QVERIFY2(sheet.page->save_and_export().save_ws_thread->op_result.success,
             qPrintable(sheet.page->save_and_export().save_ws_thread->op_result.full_text()));
    // Sampling affects the file only; the page still has its three rows.
    QCOMPARE(sheet.page->wsm->ws->df.get()->row_count(), 3);

    QTemporaryDir scratch;
    const QString found = rows_in_worksheet_file(target, scratch.path());
    // Two of three rows in worksheet order leave three possible lists. A result such as 30 10 is
    // refused because the order was not kept. For original_data only the number of rows is
    // checked.
    if (expected.isEmpty()) {
        const QStringList parts = found.split(QStringLiteral("; "));
        QCOMPARE(parts.size(), 2);
        // Takes the text after the first colon and space, so data: 10 30 gives 10 30.
        const QString data = parts.first().section(QStringLiteral(": "), 1);
        QVERIFY2(QStringList({"10 20", "10 30", "20 30"}).contains(data), qPrintable(found));
        QCOMPARE(parts.last().section(QStringLiteral(": "), 1).split(QLatin1Char(' ')).size(), 2);
    } else {
        QCOMPARE(found, expected);
    }

    // Reopened, the worksheet shows the rows the file holds.
    if (found != QLatin1String("no data")) {
        // Opens the saved file by its path, with no CSV text. A recipe-only file is skipped, since
        // it holds no rows to compare with.
        CsvSheet reopened({}, true, target);
        const DataFrame::Ptr shown = reopened.page->wsm->ws->df.get();
        QStringList amounts;
        for (qsizetype r = 0; r < shown->row_count(); ++r)
            amounts << shown->cell_text(r, shown->column_names().indexOf(QStringLiteral("amount")));
        // Rebuilds the text in the form rows_in_worksheet_file uses and compares it with the first
        // part, the data entry.
        QCOMPARE(QStringLiteral("data: ") + amounts.join(QLatin1Char(' ')), found.section(QStringLiteral("; "), 0, 0));
    }

    // A later Save in place writes every row the page holds, with no dialog.
    sheet.page->save(SaveMode::SAVE);
    sheet.wait_ready();
    // Still the one dialog from the Save As.
    QCOMPARE(script.count(), 1);
    QCOMPARE(rows_in_worksheet_file(target, scratch.path()), QStringLiteral("data: 10 20 30; original_data: 10 20 30"));
}

int main(int argc, char **argv)
{
    // Created before any test runs, because the pages, dialogs and clipboard need a QApplication.
    QApplication app(argc, argv);
    // Takes the place of QTEST_MAIN so that the tests run inside run_in_test_window. Each function
    // in the list runs one test class, and qExec returns its number of failures, with 0 for
    // success.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSaveAndExport test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_saveandexport.moc"
