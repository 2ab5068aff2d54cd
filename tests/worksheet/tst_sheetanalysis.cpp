// The worksheet page's summaries on a page of this computer: quick statistics and pivots open as
// pages of their own, the profile needs a Cloud Worker, SQL-friendly names are renamed once the
// user agrees, and the activity log is saved where the user chose.
#include "csv_sheet.h"

#include "../testsupport/message_boxes.h"
#include "../testsupport/recipe_steps.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "pageframe/pagedeck_factory.h"
#include "dialogs/opdialogs.h"
#include "dialogs/quickpivotdialog.h"
#include "worksheet/sheetanalysis.h"
#include "worksheet/sheetjobs.h"
#include "worksheet/sheetrules.h"

#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>

namespace {

// Oslo and Lima each have a sale in both years and Pune only in 2020, so a pivot with the years as
// columns has one city without a 2019 value.
const QByteArray SALES = "city,amount,year\nOslo,10,2019\nLima,20,2019\nOslo,30,2020\nPune,40,2020\nLima,50,2020\n";

// An answer that fills a dialog of type D in and accepts it.
template <typename D>
ModalSeam::Handler accept(std::function<void(D &)> fill_in)
{
    // The filling function is copied into the handler, as the handler is used after this call has
    // returned. A dialog of another type is rejected untouched, so the command under test stops
    // there instead of going on with values nobody set.
    return [fill_in](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<D *>(request.dialog);
        if (dialog)
            fill_in(*dialog);
        return ModalSeam::Answer::result(dialog ? QDialog::Accepted : QDialog::Rejected);
    };
}

// The row of the column `text` in a choice whose row 0 is its prompt.
int column_row(QComboBox *combo, const QString &text)
{
    // The search starts at row 1 and does not wrap round, so the prompt in row 0 cannot match.
    // With the rows "Select column", "Select column", "selection", looking for "Select column"
    // gives 1 and not 0.
    const QModelIndexList found =
        combo->model()->match(combo->model()->index(1, 0), Qt::DisplayRole, text, 1, Qt::MatchExactly);
    // With no match the result is -1, which leaves a combo box with no current entry when it is
    // set as the index.
    return found.isEmpty() ? -1 : found.first().row();
}

} // namespace

// Each test builds its own sheet from CSV text and queues the answers to the dialogs it expects. A
// ModalScript keeps what was shown, so a test can check the number and wording of the boxes.
class TstSheetAnalysis : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so no autosaved sheet of an earlier one is found.
    void init() { QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively(); }

    // The statistics of the numeric columns open as a page of their own, named after the page.
    void quick_stats_open_as_a_page()
    {
        CsvSheet sheet(SALES);
        WSTab *page = sheet.page.get();
        QString opened;
        DataFrame::Ptr stats;
        // Connected before the command starts, so the result cannot be missed. The page is the
        // context of the connection.
        appstatus_glbl().signal_registry->connect_to_on_display_in_memory_conn(
            [&](const std::shared_ptr<const DataFrame> &df, const QString &name, const QString &) {
                opened = name;
                stats = df;
            },
            page);
        ModalScript script;
        page->on_quick_stats();
        // The command returns while its job is still at work, so the page is busy here and the
        // statistics arrive later through the signal.
        QVERIFY(!page->ready());
        QTRY_VERIFY_WITH_TIMEOUT(stats, 15000);
        sheet.wait_ready();
        QCOMPARE(opened, page->tab_name() + QStringLiteral(" stats"));
        // The text column city has no statistics and is left out.
        QCOMPARE(stats->column_names(), (QStringList{"stat", "amount", "year"}));
        // Five sales of 10 to 50: count 5, mean 30, max 50.
        QStringList amount;
        // Column 0 holds the name of the statistic and column 1 the value for amount, giving
        // entries such as "mean=30". Looking entries up by name leaves the order of the rows open.
        for (qsizetype row = 0; row < stats->row_count(); ++row)
            amount << stats->cell_text(row, 0) + QLatin1Char('=') + QString::number(stats->cell(row, 1).toDouble());
        QVERIFY2(amount.contains(QStringLiteral("count=5")), qPrintable(amount.join(QLatin1Char(' '))));
        QVERIFY2(amount.contains(QStringLiteral("mean=30")), qPrintable(amount.join(QLatin1Char(' '))));
        QVERIFY2(amount.contains(QStringLiteral("max=50")), qPrintable(amount.join(QLatin1Char(' '))));
    }

    // A page of this computer has no Cloud Worker to write the profile: the upload is offered
    // instead and no job starts.
    void profile_offers_the_upload_without_a_worker()
    {
        CsvSheet sheet(SALES);
        ModalScript script;
        // Declines the offered upload, so the command has nothing more to do.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        sheet.page->on_profile();
        // One box means that nothing else was asked after the No.
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().contains(QStringLiteral("requires a Zelvorant AI Cloud Worker")),
                 qPrintable(boxes(script).first()));
        QVERIFY(!sheet.page->sheet_analysis().create_profile_thread);
        QVERIFY(sheet.page->ready());
    }

    // A build without the query page says so before anything is asked: not for a Cloud Worker,
    // nor to rename the columns, which stay as they are.
    void query_without_its_page_changes_nothing()
    {
        // The first column name would need renaming and the page has no worker, so both later
        // questions would have a reason to appear if the check for the page did not come first.
        CsvSheet sheet("Unit Price ($),city\n1,Oslo\n");
        // The test depends on this program registering no query page. If one were registered, the
        // rest would be testing something else, so that is checked first.
        QVERIFY(!page_factory_glbl().has_page(PageKind::Code));
        bool requested = false;
        appstatus_glbl().signal_registry->connect_to_on_create_scriptpage(
            [&requested](QObject *, const QString &) { requested = true; }, sheet.page.get());
        ModalScript script;
        sheet.page->on_sql();
        QCOMPARE(boxes(script).size(), 1);
        // The bar divides title from text, so this compares the whole text and leaves the title
        // open.
        QVERIFY2(boxes(script).first().endsWith(QStringLiteral("|Query is not available in this version of Zelvorant AI.")),
                 qPrintable(boxes(script).first()));
        QCOMPARE(sheet.columns(), (QStringList{"Unit Price ($)", "city"}));
        // The one step is the load of the CSV; a rename would have added a second.
        QCOMPARE(sheet.recipe().size(), 1);
        QVERIFY(!requested);
    }

    void quick_pivot_data()
    {
        // Up to three group-by columns, in the order of the dialog's choices. An empty entry
        // leaves its choice on the prompt.
        QTest::addColumn<QStringList>("levels");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("columns");
        // Either the full activity text of a pivot that opens or, after the prefix "error:", words
        // that some message box must contain.
        QTest::addColumn<QString>("outcome");
        QTest::newRow("sum by city") << QStringList{QStringLiteral("city")} << QString() << QStringLiteral("amount")
                                     << QStringLiteral("Sum")
                                     << QStringList({QStringLiteral("city"), QStringLiteral("Sum of amount")})
                                     << QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Sum of amount "
                                                       "\nGroup by: ['city'] ");
        // The values of the label column become columns of the result. Lima's cells, for example,
        // are 20 for 2019 and 50 for 2020.
        QTest::newRow("year as label") << QStringList{QStringLiteral("city")} << QStringLiteral("year")
                                       << QStringLiteral("amount") << QStringLiteral("Average")
                                       << QStringList({QStringLiteral("city"), QStringLiteral("2019"), QStringLiteral("2020")})
                                       << QStringLiteral("Quick pivot summary: \nColumn: year \nCells: Average of amount "
                                                         "\nGroup by: ['city'] ");
        // The second choice stays on its prompt, and the pivot closes the gap: it groups by city
        // and year with no empty level between them.
        QTest::newRow("levels one and three")
            << QStringList{QStringLiteral("city"), QString(), QStringLiteral("year")} << QString()
            << QStringLiteral("amount") << QStringLiteral("Max")
            << QStringList({QStringLiteral("city"), QStringLiteral("year"), QStringLiteral("Max of amount")})
            << QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Max of amount \nGroup by: ['city', 'year'] ");
        QTest::newRow("no summary column") << QStringList{QStringLiteral("city")} << QString() << QString()
                                           << QStringLiteral("Sum") << QStringList()
                                           << QStringLiteral("error:Please select summary column to calculate the summary for");
        QTest::newRow("no group-by") << QStringList() << QString() << QStringLiteral("amount") << QStringLiteral("Sum")
                                     << QStringList() << QStringLiteral("error:Please select at least one column to group by");
        // The dialog calls this method "Average". "Mean" is added to its choices by the test, so
        // the pivot is asked for a method it does not know.
        QTest::newRow("unknown method") << QStringList{QStringLiteral("city")} << QString() << QStringLiteral("amount")
                                        << QStringLiteral("Mean") << QStringList()
                                        << QStringLiteral("error:Could not generate quick pivot");
    }
    void quick_pivot()
    {
        QFETCH(QStringList, levels);
        QFETCH(QString, label);
        QFETCH(QString, value);
        QFETCH(QString, method);
        QFETCH(QStringList, columns);
        QFETCH(QString, outcome);
        CsvSheet sheet(SALES);
        WSTab *page = sheet.page.get();
        QStringList opened;
        QString summary;
        appstatus_glbl().signal_registry->connect_to_on_display_in_memory_conn(
            [&](const std::shared_ptr<const DataFrame> &df, const QString &name, const QString &activity) {
                opened = df->column_names();
                // With the page name in front of the columns, a single comparison below covers
                // both.
                opened.prepend(name);
                summary = activity;
            },
            page);
        ModalScript script;
        script.answer(accept<QuickPivotDialog>([&](QuickPivotDialog &dialog) {
            // The order of the boxes must follow the levels, since entry i of one is set from
            // entry i of the other.
            const QList<QComboBox *> boxes{dialog.ui->groupByL1ComboBox, dialog.ui->groupByL2ComboBox,
                                           dialog.ui->groupByL3ComboBox};
            for (qsizetype i = 0; i < levels.size(); ++i) {
                if (!levels.at(i).isEmpty())
                    boxes.at(i)->setCurrentText(levels.at(i));
            }
            if (!label.isEmpty())
                dialog.ui->columnLabelComboBox->setCurrentText(label);
            if (!value.isEmpty())
                dialog.ui->summaryColumnComboBox->setCurrentText(value);
            // setCurrentText on a fixed list changes nothing when the text is not in it. The
            // unknown method must be added first, or the row would quietly run with the method
            // chosen before.
            if (dialog.ui->summaryMethodComboBox->findText(method) < 0)
                dialog.ui->summaryMethodComboBox->addItem(method);
            dialog.ui->summaryMethodComboBox->setCurrentText(method);
        }));
        page->on_quick_pivot();
        sheet.wait_ready();
        // Delivers events that are still queued, so a pivot that opens wrongly in an error row is
        // seen before opened is checked.
        QCoreApplication::processEvents();
        if (outcome.startsWith(QLatin1String("error:"))) {
            QVERIFY(opened.isEmpty());
            // The six characters of "error:" are cut off, and the rest is looked for in all boxes
            // together.
            QVERIFY2(boxes(script).join(QLatin1Char('\n')).contains(outcome.mid(6)), qPrintable(boxes(script).join(QLatin1Char('\n'))));
        } else {
            // For the first row the list is the tab name with " pivot" added, then "city" and "Sum
            // of amount".
            QCOMPARE(opened, QStringList{page->tab_name() + QStringLiteral(" pivot")} + columns);
            QCOMPARE(summary, outcome);
        }
    }

    // Entry 0 of each choice is its prompt: columns named like the prompts are columns.
    void quick_pivot_on_columns_named_like_the_prompts()
    {
        CsvSheet sheet("Select column,selection\nx,1\ny,2\nx,3\n");
        sheet.select({});
        DataFrame::Ptr pivot;
        // Declared after pivot and therefore destroyed before it, so the connection ends while the
        // variable it writes to still exists.
        QObject context;
        appstatus_glbl().signal_registry->connect_to_on_display_in_memory_conn(
            [&pivot](const std::shared_ptr<const DataFrame> &df, const QString &, const QString &) { pivot = df; },
            &context);
        ModalScript script;
        script.answer(accept<QuickPivotDialog>([](QuickPivotDialog &dialog) {
            QComboBox *level = dialog.ui->groupByL1ComboBox;
            // Choosing by text would stop at the first match, which is the prompt. The row number
            // is what tells the column from it.
            level->setCurrentIndex(column_row(level, QStringLiteral("Select column")));
            QComboBox *summary = dialog.ui->summaryColumnComboBox;
            summary->setCurrentIndex(column_row(summary, QStringLiteral("selection")));
            dialog.ui->summaryMethodComboBox->setCurrentText(QStringLiteral("Sum"));
        }));
        sheet.page->on_quick_pivot();
        QTRY_VERIFY_WITH_TIMEOUT(pivot, 15000);
        // The pivot dialog was the one window shown, so neither choice was taken for an unset
        // prompt and reported.
        QCOMPARE(script.count(), 1);
        QCOMPARE(pivot->column_names(), (QStringList{"Select column", "Sum of selection"}));
        QCOMPARE(pivot->cell_text(0, 0), QStringLiteral("x"));
        // The two rows of x hold 1 and 3, which add up to 4; y has a single row with 2.
        QCOMPARE(pivot->cell(0, 1).toDouble(), 4.0);
        QCOMPARE(pivot->cell_text(1, 0), QStringLiteral("y"));
        QCOMPARE(pivot->cell(1, 1).toDouble(), 2.0);
    }

    void sql_friendly_names_data()
    {
        QTest::addColumn<QStringList>("names");
        // The names that make the page ask, in the order of the columns.
        QTest::addColumn<QStringList>("failing");
        // The renames as "old>new". They are read from a map, so they come in the order of the old
        // names and not of the columns.
        QTest::addColumn<QStringList>("renamed");
        // Small letters, an underscore by itself and a digit that is not in front all pass.
        QTest::newRow("friendly") << QStringList{QStringLiteral("amount"), QStringLiteral("_"), QStringLiteral("a_2")}
                                  << QStringList() << QStringList();
        // Capitals become small and each other sign becomes one underscore. The space, the
        // bracket, the dollar sign and the closing bracket after "Price" therefore give four.
        QTest::newRow("case and signs")
            << QStringList{QStringLiteral("Amount"), QStringLiteral("Unit Price ($)")}
            << QStringList{QStringLiteral("Amount"), QStringLiteral("Unit Price ($)")}
            << QStringList{QStringLiteral("Amount>amount"), QStringLiteral("Unit Price ($)>unit_price____")};
        // A name may not begin with a digit, so an underscore is put in front and the digits are
        // kept.
        QTest::newRow("leading digit") << QStringList{QStringLiteral("2021 sales"), QStringLiteral("7")}
                                       << QStringList{QStringLiteral("2021 sales"), QStringLiteral("7")}
                                       << QStringList{QStringLiteral("2021 sales>_2021_sales"), QStringLiteral("7>_7")};
        // Existing names count as taken: "Name" cannot become "name" and gets name_2. "A-B" comes
        // first and takes a_b, so "A B" gets a_b_2. The column "name" stays as it is and is not in
        // the map.
        QTest::newRow("taken names") << QStringList{QStringLiteral("Name"), QStringLiteral("name"), QStringLiteral("A-B"),
                                                    QStringLiteral("A B")}
                                     << QStringList{QStringLiteral("Name"), QStringLiteral("A-B"), QStringLiteral("A B")}
                                     << QStringList{QStringLiteral("A B>a_b_2"), QStringLiteral("A-B>a_b"),
                                                    QStringLiteral("Name>name_2")};
        // Letters outside a to z become underscores as well, one for each letter, so the two in
        // the middle of "Größe" give "gr__e".
        QTest::newRow("letters of any script") << QStringList{QStringLiteral("café"), QStringLiteral("Größe")}
                                               << QStringList{QStringLiteral("Größe")}
                                               << QStringList{QStringLiteral("Größe>gr__e"), QStringLiteral("café>caf_")};
        // An empty name fails the check and becomes a single underscore, so no column is left
        // without a name.
        QTest::newRow("empty name") << QStringList{QString()} << QStringList{QString()}
                                    << QStringList{QStringLiteral(">_")};
    }
    void sql_friendly_names()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, failing);
        QFETCH(QStringList, renamed);
        QCOMPARE(SheetAnalysis::not_sql_friendly(names), failing);
        QStringList pairs;
        const QVariantMap renames = SheetAnalysis::sql_friendly_renames(names);
        for (auto it = renames.cbegin(); it != renames.cend(); ++it)
            pairs << it.key() + QLatin1Char('>') + it.value().toString();
        // Renaming is asked for only when a name fails; "café" passes but is renamed with the rest.
        if (failing.isEmpty())
            QCOMPARE(pairs, QStringList());
        else
            QCOMPARE(pairs, renamed);
    }

    // The renaming has finished when the page says yes: the code page opens on the new names.
    void sql_friendly_confirmation_waits_for_the_rename()
    {
        CsvSheet sheet("Unit Price ($),city\n1,Oslo\n2,Lima\n");
        WSTab *page = sheet.page.get();
        {
            // The block ends the first script before the second one is set up, so the two answers
            // and their boxes stay apart.
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            QVERIFY(!page->check_and_confirm_non_sql_friendly_columns());
            // A No leaves the columns as they were, and the false result tells the caller not to
            // go on.
            QCOMPARE(page->wsm->ws->df.get()->column_names().first(), QStringLiteral("Unit Price ($)"));
        }
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        // The columns are read straight after this call with no wait between, so the call must not
        // return true while the rename is still running.
        QVERIFY(page->check_and_confirm_non_sql_friendly_columns());
        // The question ends with the list of failing names. "city" passes and is not listed.
        QVERIFY(boxes(script).first().endsWith(QStringLiteral("\n\nUnit Price ($) ")));
        QCOMPARE(page->wsm->ws->df.get()->column_names(), QStringList({QStringLiteral("unit_price____"), QStringLiteral("city")}));
        // The rename is one ordinary step of the recipe, whatever number of columns it changes.
        // Load steps are left out before comparing.
        QCOMPARE(step_types(sheetrules::without_load_steps(sheet.recipe())),
                 QStringList{QStringLiteral("RENAME_COLUMNS")});
    }

    // The log goes to the file the user names, as markdown only for a name ending in ".md".
    void activity_log_is_saved_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("markdown");
        QTest::newRow("markdown") << QStringLiteral("log.md") << true;
        QTest::newRow("text") << QStringLiteral("log.txt") << false;
        // The ending is compared with its case, so "log.MD" is saved as plain text.
        QTest::newRow("capital MD") << QStringLiteral("log.MD") << false;
        QTest::newRow("no extension") << QStringLiteral("log") << false;
    }
    void activity_log_is_saved()
    {
        QFETCH(QString, name);
        QFETCH(bool, markdown);
        CsvSheet sheet(SALES);
        WSTab *page = sheet.page.get();
        // Adds a known entry, so the log has something to save in either format.
        page->wsm->add_sys_log_success(QStringLiteral("Loaded for the log"));
        const QString path = sheet.dir.filePath(name);
        ModalScript script;
        // The answers are used in the order they are queued: first the log dialog, closed as if
        // Save had been clicked, then the file chooser with the path.
        script.answer(accept<ActivityLogDialog>([](ActivityLogDialog &dialog) { dialog.save_clicked = true; }));
        script.answer(ModalSeam::Answer::files({path}));
        page->on_activity_log();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file is read as soon as the command returns, so the log must have been written
        // completely by then.
        QCOMPARE(QString::fromUtf8(saved.readAll()), page->wsm->ws->get_activity_text(markdown));
        // Makes sure the two formats differ for this log. If they were equal, the comparison above
        // would pass with the wrong one.
        QVERIFY(page->wsm->ws->get_activity_text(true) != page->wsm->ws->get_activity_text(false));
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The callback builds the test object and runs it, so the object is destroyed while the
    // application still exists.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSheetAnalysis test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_sheetanalysis.moc"
