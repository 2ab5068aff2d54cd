// The worksheet page's Excel round trip on a page of this computer: change content that holds no
// command opens no review, reviewed steps follow the recipe as one change that undo takes back,
// and a downloaded file reaches the place the user chose only whole.
#include "csv_sheet.h"

#include "../testsupport/message_boxes.h"
#include "../testsupport/recipe_steps.h"
#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/modalseam.h"
#include "worksheet/excelroundtrip.h"

#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QDir>
#include <QFile>

namespace {

// Oslo appears twice on purpose: a later comparison of the column's cells then shows that row
// order and duplicate values both survive the recipe steps.
const QByteArray SALES = "city,amount\nOslo,10\nLima,20\nOslo,30\n";

} // namespace

class TstExcelRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so autosaved
    // files from one run cannot reach the page built in the next.
    void init() { QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively(); }

    void content_without_commands_opens_no_review_data();
    void content_without_commands_opens_no_review();
    void reviewed_steps_follow_the_recipe_as_one_change();
    void downloaded_file_placement_data();
    void downloaded_file_placement();
};

void TstExcelRoundTrip::content_without_commands_opens_no_review_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("warning");
    QTest::newRow("comments only") << QStringLiteral("# exported from Sheet 1\n# nothing changed\n") << QString();
    QTest::newRow("blank lines") << QStringLiteral("\n   \n\t\n") << QString();
    // This row also covers a comment mark after leading spaces and a last line with no newline. It
    // is the one row with a non-empty warning.
    QTest::newRow("comment and warning") << QStringLiteral("  # indented comment")
                                         << QStringLiteral("Row 7 was skipped: it has no row id.");
}

void TstExcelRoundTrip::content_without_commands_opens_no_review()
{
    QFETCH(QString, content);
    QFETCH(QString, warning);
    CsvSheet sheet(SALES);
    ScriptedSheetDialogs::Scope dialogs;
    ModalScript script;
    // The recipe is copied before the call so that the last comparison covers whole steps, not
    // only their number.
    const StepList before = sheet.recipe();
    sheet.page->_handle_dp_file(content, warning);
    QVERIFY(dialogs->recipe_inputs.isEmpty());
    // The count is checked first because QCOMPARE leaves the function on failure, so first() is
    // not reached on an empty list. One box also means that a warning shares the message instead
    // of opening a second box.
    QCOMPARE(boxes(script).size(), 1);
    QVERIFY2(boxes(script).first().startsWith(QStringLiteral("Excel Prep|No changes were found")),
             qPrintable(boxes(script).first()));
    if (!warning.isEmpty())
        QVERIFY(boxes(script).first().endsWith(warning));
    // There is no wait here: the page must be ready as soon as the call returns, which shows that
    // no recipe run was started.
    QVERIFY(sheet.page->ready());
    QCOMPARE(sheet.recipe(), before);
}

void TstExcelRoundTrip::reviewed_steps_follow_the_recipe_as_one_change()
{
    CsvSheet sheet(SALES);
    sheet.select(QStringLiteral("amount"));
    // This puts a step in the recipe ahead of the review, so the test can tell adding to the
    // recipe from replacing it, and undoing the review from undoing everything.
    sheet.page->on_delete_column();
    sheet.wait_ready();
    QCOMPARE(sheet.columns(), QStringList{QStringLiteral("city")});
    const StepList before = sheet.recipe();

    ScriptedSheetDialogs::Scope dialogs;
    ModalScript script;
    RecipeDialogOutcome reviewed;
    reviewed.change_made = true;
    // The outcome holds just the new step. The recipe is later expected to be LOAD,
    // DELETE_COLUMNS, RENAME_COLUMNS, so the page must add this list after the existing steps.
    reviewed.updated_step_list = {make_step(
        StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, QVariantMap{{QStringLiteral("city"), QStringLiteral("town")}}}})};
    // The answer has to be queued before the content is handled, since the review takes it during
    // that call.
    dialogs->recipe_answers.push_back(reviewed);
    const QString content = QStringLiteral("# from the workbook\nrename city town\n");
    sheet.page->_handle_dp_file(content);
    QCOMPARE(dialogs->recipe_inputs.size(), 1);
    QCOMPARE(dialogs->recipe_inputs.first().dp_content, content);
    QCOMPARE(dialogs->recipe_inputs.first().original_step_list, before);
    sheet.wait_ready();
    QCOMPARE(boxes(script), QStringList());
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS", "RENAME_COLUMNS"}));
    QCOMPARE(sheet.columns(), QStringList{QStringLiteral("town")});
    QCOMPARE(sheet.cells(QStringLiteral("town")), (QStringList{"Oslo", "Lima", "Oslo"}));

    // One undo takes the whole review back, and leaves the earlier step in place.
    sheet.page->on_undo();
    sheet.wait_ready();
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS"}));
    QCOMPARE(sheet.columns(), QStringList{QStringLiteral("city")});

    // A review the user cancels (nothing queued) changes nothing.
    QVERIFY(dialogs->recipe_answers.empty());
    sheet.page->_handle_dp_file(content);
    // The count going from 1 to 2 proves that the review did open again, so the unchanged recipe
    // comes from the cancel and not from skipped content.
    QCOMPARE(dialogs->recipe_inputs.size(), 2);
    QVERIFY(sheet.page->ready());
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS"}));
}

void TstExcelRoundTrip::downloaded_file_placement_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("downloaded");
    QTest::addColumn<bool>("placed");
    QTest::newRow("new folders") << QStringLiteral("a/b/model.xlsx") << true << true;
    QTest::newRow("no place chosen") << QStringLiteral("  ") << true << false;
    QTest::newRow("download missing") << QStringLiteral("model.xlsx") << false << false;
}

void TstExcelRoundTrip::downloaded_file_placement()
{
    QFETCH(QString, destination);
    QFETCH(bool, downloaded);
    QFETCH(bool, placed);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("download.xlsx"));
    if (downloaded) {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text is 8 + 1 + 5 = 14 bytes. The file object closes at the end of this block, so
        // the data is on disk before the file is placed.
        QCOMPARE(file.write("workbook bytes"), qint64(14));
    }
    // A blank destination is passed on as it is. Joined to the folder, the two spaces would become
    // a non-blank path and the case would no longer be tested.
    const QString target = destination.trimmed().isEmpty() ? destination : dir.filePath(destination);
    if (!placed) {
        QVERIFY_THROWS_EXCEPTION(ZLVError, ExcelRoundTrip::place_downloaded_file(source, target));
        // Nothing half-written is left beside the target, and the download stays for another try.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
                 downloaded ? QStringList{QStringLiteral("download.xlsx")} : QStringList());
        return;
    }
    ExcelRoundTrip::place_downloaded_file(source, target);
    // The source must be gone afterwards: placing moves the download and leaves no second copy.
    QVERIFY(!QFile::exists(source));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("workbook bytes"));
    // The test never creates a/b, so the call has to. Listing that folder also shows that no
    // temporary file stays beside model.xlsx.
    QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::Files), QStringList{QStringLiteral("model.xlsx")});
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  // The test object is built inside the callback, after
                                  // QApplication exists, which the widgets it creates need.
                                  TstExcelRoundTrip test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_excelroundtrip.moc"
