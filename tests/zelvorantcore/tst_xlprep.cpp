// The workbook of Excel preparation and its change detection: a sample goes out, the workbook is
// edited as a spreadsheet application saves it (shared texts, rows and columns deleted and the
// rest renumbered), and the detected commands turn into steps that give the edited data.
#include "../testsupport/xlprep_edits.h"

#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "zelvorantcore/sheets/xlprep.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/engine/expr/exprlang.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {

// Lima and Oslo stand twice in city and 20 stands twice in amount, so a change that reaches more
// rows than the edited one shows up in the result. The row with id n lands on sheet row n + 2, and
// the data columns start at B: the amount of id 2 is cell D4.
const QByteArray SALES = "id,city,amount,active\n1,Oslo,10,true\n2,Lima,20,false\n3,Oslo,30,true\n4,Pune,40,false\n"
                         "5,Lima,20,true\n";

// Renders a frame as one text per column, such as "id=1,2,4,5", so a single comparison covers the
// column names, the column order, the row order and the values. Commas inside a cell are not
// escaped, so a fixture cell with a comma would read as two cells.
QStringList column_texts(const DataFrame &df)
{
    QStringList out;
    for (int c = 0; c < df.column_count(); ++c) {
        QStringList cells;
        for (qsizetype r = 0; r < df.row_count(); ++r)
            cells << df.column(c).text(r);
        out << df.column(c).name() + QLatin1Char('=') + cells.join(QLatin1Char(','));
    }
    return out;
}

} // namespace

// Most tests follow one path: load a CSV, export it, edit the XML of the sheet, import the book,
// turn the command text into steps and run them on the manager that made the export. Qt Test calls
// the private slots; one whose name ends in _data supplies the rows for the slot of the same name
// without that ending.
class TstXLPrep : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests and removed with the test object. Tests use book names of their own
    // here, while the rows of a data-driven test may write the same file again, so a test must
    // create what it reads.
    QTemporaryDir _dir;

    // Returns a new manager on a freshly written CSV, so steps run in one test do not reach the
    // data of another. Failures go to qFatal because QVERIFY leaves with a bare return, which a
    // function that returns a value cannot have.
    std::shared_ptr<WorksheetManager> loaded()
    {
        const QString csv = _dir.filePath(QStringLiteral("sales.csv"));
        QFile file(csv);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the fixture");
        file.write(SALES);
        // Closing writes out what the QFile still buffers; the load below opens the file again by
        // its path.
        file.close();
        auto wsm = std::make_shared<WorksheetManager>();
        const OPResult result = wsm->load(std::make_shared<LocalFileConnConf>(csv));
        if (!result.success)
            qFatal("cannot load the fixture");
        return wsm;
    }

private slots:
    // Cells changed, a row and a column deleted and a header renamed come back as the commands
    // that, run as steps, give the edited data. A changed cell changes its own row only, named by
    // the values the row holds when the change runs.
    void edits_come_back_as_steps()
    {
        auto wsm = loaded();
        const QString book = _dir.filePath(QStringLiteral("edited.xlsx"));
        // The second argument makes this a workbook that import_from_xl accepts: with false the
        // same call writes a plain export, which the import refuses, as a later test checks.
        QVERIFY(wsm->export_to_xl(book, true, QStringLiteral("ALL")).success);
        // Sheet rows: 1 ids, 2 header, 3.. the sample (id 2 on row 4, id 3 on row 5).
        edit_workbook(book, [](QString &sheet) {
            // The edits are plain text replacements in the sheet XML, and one that finds nothing
            // changes nothing without a word. The comparison of the commands below is what shows
            // that each edit took hold.
            sheet.replace(QStringLiteral(">city</t>"), QStringLiteral(">town</t>"));
            // The cell reference is part of the searched text because id 5 has the amount 20 as
            // well, on sheet row 7.
            sheet.replace(QStringLiteral("<c r=\"D4\"><v>20</v></c>"), QStringLiteral("<c r=\"D4\"><v>25</v></c>"));
            sheet.replace(QStringLiteral("<c r=\"D6\"><v>40</v></c>"), QStringLiteral("<c r=\"D6\"><v>44</v></c>"));
            sheet.replace(QStringLiteral("<t xml:space=\"preserve\">Pune</t>"), QStringLiteral("<t xml:space=\"preserve\">Pune East</t>"));
            // Deletions come after the cell edits because they renumber what follows. With row 5
            // gone, id 4 moves from row 6 to row 5 and D6 holds the 20 of id 5, so the replacement
            // of 40 in D6 would no longer match.
            delete_row(sheet, 5);
            delete_column(sheet, QStringLiteral("E"));
        });

        const WorksheetManager::XLImport imported = wsm->import_from_xl(book);
        QVERIFY2(imported.op_result.success, qPrintable(imported.op_result.full_text()));
        const QStringList lines = imported.dp_content.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The first line is left out of the comparison. The order of the others matters, as each
        // command runs on what the earlier ones left: the amount change of id 4 looks for 'Pune
        // East' because the city change ran before it. The column deletion and the rename come
        // last, since the conditions above them still use col[active] and col[city].
        QCOMPARE(lines.mid(1), QStringList({
                                   QStringLiteral("DELETE ROWS WHERE (col[id] == 3 and col[city] == 'Oslo' and "
                                                  "col[amount] == 30 and col[active] == True)"),
                                   QStringLiteral("CHANGE VALUE IN col[city] FROM 'Pune' TO 'Pune East' WHERE (col[id] "
                                                  "== 4 and col[city] == 'Pune' and col[amount] == 40 and col[active] == "
                                                  "False)"),
                                   QStringLiteral("CHANGE VALUE IN col[amount] FROM 20 TO 25 WHERE (col[id] == 2 and "
                                                  "col[city] == 'Lima' and col[amount] == 20 and col[active] == False)"),
                                   QStringLiteral("CHANGE VALUE IN col[amount] FROM 40 TO 44 WHERE (col[id] == 4 and "
                                                  "col[city] == 'Pune East' and col[amount] == 40 and col[active] == "
                                                  "False)"),
                                   QStringLiteral("DELETE COLUMNS col[active]"),
                                   QStringLiteral("RENAME COLUMN col[city] TO 'town'"),
                               }));
        // Row 5 also holds 20, but nobody changed it there.
        QCOMPARE(imported.dp_err_warning, QString());

        // Parses the whole text, including the first line skipped above, so that line must not
        // raise an error either.
        const auto [steps, errors] = wsm->process_dp_commands(imported.dp_content);
        QCOMPARE(errors, QString());
        // The loop checks nothing when the list of results is empty, so the data comparison after
        // it is the real proof that the steps ran.
        for (const OPResult &result : wsm->run_step_list(steps))
            QVERIFY2(result.success, qPrintable(result.full_text()));
        // Id 3 is gone from every column and active is gone as a whole. The amounts 10, 20, 20, 40
        // of ids 1, 2, 5 and 4 become 10, 25, 20 and 44, with the 20 of id 5 kept by the condition
        // on the full row.
        QCOMPARE(column_texts(*wsm->ws->df.get()),
                 QStringList({QStringLiteral("id=1,2,4,5"), QStringLiteral("town=Oslo,Lima,Pune East,Lima"),
                              QStringLiteral("amount=10,25,44,20")}));
    }

    // Rows alike in every column cannot be told apart: an edit of one changes them all, and the
    // review says how many.
    void an_edit_of_a_repeated_row_says_how_many_rows_it_changes()
    {
        // The first two rows are equal in both columns, so a condition built from their values
        // matches both. The last row shares the city but has n = 3, which keeps it out of the
        // change.
        const QString csv = _dir.filePath(QStringLiteral("twins.csv"));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("city,n\nOslo,1\nOslo,1\nLima,2\nOslo,3\n");
        file.close();
        auto wsm = std::make_shared<WorksheetManager>();
        QVERIFY(wsm->load(std::make_shared<LocalFileConnConf>(csv)).success);
        const QString book = _dir.filePath(QStringLiteral("twins.xlsx"));
        QVERIFY(wsm->export_to_xl(book, true, QStringLiteral("ALL")).success);
        edit_workbook(book, [](QString &sheet) {
            // Matches the text of cell B3 whatever further attributes its tags carry, and captures
            // the markup before the text so that the replacement can put it back. Row 3 is the
            // first data row; the equal row 4 stays as exported.
            static const QRegularExpression first_oslo(QStringLiteral("(<c r=\"B3\"[^>]*><is><t[^>]*>)Oslo<"));
            QVERIFY(sheet.contains(first_oslo));
            sheet.replace(first_oslo, QStringLiteral("\\1Bergen<"));
        });
        const WorksheetManager::XLImport imported = wsm->import_from_xl(book);
        QVERIFY2(imported.op_result.success, qPrintable(imported.op_result.full_text()));
        // One row was edited and one more has the same values, hence 1 and 1. This is a warning
        // beside a successful import, and the command is still produced.
        QVERIFY2(imported.dp_err_warning.contains(QStringLiteral("in 1 row(s) also changes 1 other row(s)")),
                 qPrintable(imported.dp_err_warning));
        const auto [steps, errors] = wsm->process_dp_commands(imported.dp_content);
        QCOMPARE(errors, QString());
        for (const OPResult &result : wsm->run_step_list(steps))
            QVERIFY2(result.success, qPrintable(result.full_text()));
        // Both twins become Bergen although one cell was edited; the Oslo with n = 3 stays.
        QCOMPARE(column_texts(*wsm->ws->df.get()),
                 QStringList({QStringLiteral("city=Bergen,Bergen,Lima,Oslo"), QStringLiteral("n=1,1,2,3")}));
    }

    // A name or a text holding any control character, line or paragraph separator stays inside
    // its command: each command is one line, and it reads back as it was written.
    void control_characters_stay_in_their_command_data()
    {
        QTest::addColumn<QChar>("character");
        QList<char16_t> characters;
        // Gives 32 characters, and the four added below make 36 test rows.
        for (char16_t u = 0; u < 0x20; ++u)
            characters << u;
        characters << 0x7f << 0x85 << 0x2028 << 0x2029;
        // The row is named by the code in hexadecimal, as a control character itself would garble
        // the test log: 10 becomes "000a", then "U+000A".
        for (const char16_t u : characters)
            QTest::newRow(qPrintable(QStringLiteral("U+%1").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper())) << QChar(u);
    }
    void control_characters_stay_in_their_command()
    {
        QFETCH(QChar, character);
        const QString name = QStringLiteral("note") + character + QStringLiteral("s");
        // The text after the character is a complete command. If the character ended the line, the
        // remainder could be read as a deletion of its own; the second copy puts the character at
        // the very end of the text too.
        const QString text = QStringLiteral("x") + character + QStringLiteral("DELETE ROWS WHERE col[id] == col[id]") + character;
        const QString changed = text + QStringLiteral("!");
        // The three values go in through one arg call, which fills the places in a single pass, so
        // a percent sign inside a value is not taken for a place. The result should be three
        // lines: the comment, the change and the rename.
        const QString commands = QStringLiteral("# Changes\nCHANGE VALUE IN %1 FROM %2 TO %3 WHERE %1 == %2\nRENAME COLUMN %1 TO %3\n")
                                     .arg(expr_column_ref(name), expr_text_literal(text), expr_text_literal(changed));
        // \R: every line break Unicode knows, the ones a text box or an editor splits at.
        QCOMPARE(commands.split(QRegularExpression(QStringLiteral("\\R")), Qt::SkipEmptyParts).size(), 3);

        const xlprep::DPCommands read = xlprep::process_dp_commands(commands);
        QCOMPARE(read.errors, QString());
        // The comment line yields no step. This check also guards the two at() calls below,
        // because a failed QCOMPARE leaves the test.
        QCOMPARE(read.step_list.size(), 2);
        const Step &change = *read.step_list.at(0);
        QCOMPARE(change.step_type, StepType::UPDATE_VALUES);
        QCOMPARE(change.param_text(StepParam::COLUMN_NAME), name);
        QCOMPARE(change.param_text(StepParam::OLD_VALUE), text);
        QCOMPARE(change.param_text(StepParam::NEW_VALUE), changed);
        // The map goes from the old column name to the new one, and both hold the character, so
        // this checks column references and text literals alike.
        QCOMPARE(read.step_list.at(1)->param(StepParam::COLUMNS_DICT).toMap(), (QVariantMap{{name, changed}}));
        // The engine takes no NUL into a query; every other text changes its own row only.
        if (character.unicode() == 0)
            return;
        // Three cells in one column: the exact text, a bare x, and an x followed by a backslash
        // and the characters u000a spelled out. The last two must keep their values, since neither
        // equals the text the change names.
        DataFrameBuilder builder;
        const int col = builder.add_column(name, DType::Object);
        for (const QString &cell : {text, QStringLiteral("x"), QStringLiteral("x\\u000a")})
            builder.append_string(col, cell);
        // Runs the parsed step directly on a small frame, with no manager or workbook in between.
        const DataFrame::Ptr df = run_step_on_frame(change, builder.build());
        QCOMPARE(column_texts(*df), QStringList{name + QLatin1Char('=') + changed + QStringLiteral(",x,x\\u000a")});
    }

    // The empty edit still sends the book through edit_workbook, so saving alone must not count as
    // a change. The export asks for TOP with 3 instead of ALL, so rows of the data outside the
    // sample must not come back as deletions.
    void unchanged_workbook_has_no_commands()
    {
        auto wsm = loaded();
        const QString book = _dir.filePath(QStringLiteral("same.xlsx"));
        QVERIFY(wsm->export_to_xl(book, true, QStringLiteral("TOP"), 3).success);
        edit_workbook(book, [](QString &) {});
        const WorksheetManager::XLImport imported = wsm->import_from_xl(book);
        QVERIFY(imported.op_result.success);
        QCOMPARE(imported.dp_content, QString());
        QCOMPARE(imported.dp_err_warning, QString());
    }

    // Rows and columns typed in by the user have no id: they are named and left out.
    void added_rows_and_columns_are_reported()
    {
        auto wsm = loaded();
        const QString book = _dir.filePath(QStringLiteral("added.xlsx"));
        QVERIFY(wsm->export_to_xl(book, true, QStringLiteral("ALL")).success);
        edit_workbook(book, [](QString &sheet) {
            // The sample ends on row 7, so row 9 leaves an empty row between. The warning must
            // still count one added row, not two.
            sheet.replace(QStringLiteral("</sheetData>"),
                          QStringLiteral("<row r=\"9\"><c r=\"B9\"><v>99</v></c></row></sheetData>"));
            // The searched text is the end of the header row, so the new cell becomes its last. F
            // is the first column after active, which is in E.
            sheet.replace(QStringLiteral("</row><row r=\"3\">"),
                          QStringLiteral("<c r=\"F2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">note</t></is></c></row><row r=\"3\">"));
        });
        const WorksheetManager::XLImport imported = wsm->import_from_xl(book);
        QVERIFY(imported.op_result.success);
        // Additions do not fail the import, but they give no command: the user learns of them from
        // the warning alone.
        QCOMPARE(imported.dp_content, QString());
        QVERIFY2(imported.dp_err_warning.contains(QStringLiteral("\"note\" was added")), qPrintable(imported.dp_err_warning));
        QVERIFY2(imported.dp_err_warning.contains(QStringLiteral("1 row(s) were added")), qPrintable(imported.dp_err_warning));
    }

    // References in lower case name the same cells; a reference that is none of Excel's cells
    // refuses the workbook instead of placing its value by a guess.
    // The row an edit names is found again whatever the other cells of the row hold: fractions,
    // date-times to the microsecond, missing values, booleans.
    void an_edit_reaches_its_row_whatever_the_row_holds_data()
    {
        // In each set the two Lima rows differ only outside the city column, so the edit finds its
        // row just when those other values survive the way out to the workbook and back into a
        // condition.
        QTest::addColumn<QByteArray>("csv");
        QTest::newRow("fractions") << QByteArray("city,x\nLima,0.1\nOslo,0.30000000000000004\nLima,2.5e-8\n");
        // The two Lima times differ in the last digit of the microseconds, .123456 against
        // .123457; rounding to milliseconds would make the rows alike and change both.
        QTest::newRow("date-times") << QByteArray("city,when\nLima,2024-01-02 10:00:00.123456\nOslo,2024-01-03 "
                                                  "00:00:00\nLima,2024-01-02 10:00:00.123457\n");
        // The edited row is blank in both n and t, so its condition has to match missing values.
        // The other Lima is blank in t only.
        QTest::newRow("missing values") << QByteArray("city,n,t\nLima,,\nOslo,1,a\nLima,2,\n");
        QTest::newRow("booleans") << QByteArray("city,ok\nLima,true\nOslo,false\nLima,false\n");
    }
    void an_edit_reaches_its_row_whatever_the_row_holds()
    {
        QFETCH(QByteArray, csv);
        const QString path = _dir.filePath(QStringLiteral("kinds.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(csv);
        file.close();
        auto wsm = std::make_shared<WorksheetManager>();
        QVERIFY(wsm->load(std::make_shared<LocalFileConnConf>(path)).success);
        const QString book = _dir.filePath(QStringLiteral("kinds.xlsx"));
        QVERIFY(wsm->export_to_xl(book, true, QStringLiteral("ALL")).success);
        // The first Lima, on sheet row 3, becomes Quito; the other Lima stays.
        edit_workbook(book, [](QString &sheet) {
            static const QRegularExpression first(QStringLiteral("(<c r=\"B3\"[^>]*><is><t[^>]*>)Lima<"));
            QVERIFY(sheet.contains(first));
            sheet.replace(first, QStringLiteral("\\1Quito<"));
        });
        const WorksheetManager::XLImport imported = wsm->import_from_xl(book);
        QVERIFY2(imported.op_result.success, qPrintable(imported.op_result.full_text()));
        const auto [steps, errors] = wsm->process_dp_commands(imported.dp_content);
        QCOMPARE(errors, QString());
        // One edited cell must give one step; a second would mean that some other cell was read
        // back differently from how it went out.
        QCOMPARE(steps.size(), 1);
        for (const OPResult &result : wsm->run_step_list(steps))
            QVERIFY2(result.success, qPrintable(result.full_text()));
        // Only the city column is compared, as it shows which row was reached.
        QCOMPARE(column_texts(*wsm->ws->df.get()).first(), QStringLiteral("city=Quito,Oslo,Lima"));
    }

    void cell_references_data()
    {
        // With an empty "to", "from" is a regular expression whose matches are put in lower case;
        // otherwise both are plain texts and "from" is replaced as it stands.
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // Part of the refusal; empty when the workbook reads as unchanged.
        QTest::addColumn<QString>("refused");
        QTest::newRow("lower case") << "<c r=\"([A-Z]+)([0-9]+)\"" << "" << "";
        // The escape takes exactly four hexadecimal digits, so the 4 after it is the row number.
        // The character is a letter, yet not one of A to Z.
        QTest::newRow("accented letter") << "<c r=\"D4\"" << "<c r=\"\u00C94\"" << "\"\u00C94\"";
        // Sheet rows count from 1, so D0 names no cell.
        QTest::newRow("row zero") << "<c r=\"D4\"" << "<c r=\"D0\"" << "\"D0\"";
        // XFD is the last column of a sheet and XFE the one after it.
        QTest::newRow("column after XFD") << "<c r=\"D4\"" << "<c r=\"XFE4\"" << "\"XFE4\"";
    }
    void cell_references()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, refused);
        auto wsm = loaded();
        const QString book = _dir.filePath(QStringLiteral("refs.xlsx"));
        QVERIFY(wsm->export_to_xl(book, true, QStringLiteral("ALL")).success);
        edit_workbook(book, [&](QString &sheet) {
            const QString before = sheet;
            if (to.isEmpty()) {
                const QRegularExpression refs(from);
                QString out;
                qsizetype last = 0;
                // Copies the text between matches unchanged and writes each match anew, because a
                // replacement pattern cannot change case. D4 becomes d4, and the attributes after
                // the reference stay.
                for (auto it = refs.globalMatch(sheet); it.hasNext();) {
                    const QRegularExpressionMatch m = it.next();
                    out += sheet.mid(last, m.capturedStart() - last);
                    out += QStringLiteral("<c r=\"%1%2\"").arg(m.captured(1).toLower(), m.captured(2));
                    last = m.capturedEnd();
                }
                // Adds what follows the last match; without it the sheet would be cut off there.
                sheet = out + sheet.mid(last);
            } else {
                sheet.replace(from, to);
            }
            // The lower-case row expects a book that reads as unchanged, so it would pass without
            // testing anything if the pattern matched nowhere.
            QVERIFY(sheet != before);
        });
        const WorksheetManager::XLImport imported = wsm->import_from_xl(book);
        if (refused.isEmpty()) {
            QVERIFY2(imported.op_result.success, qPrintable(imported.op_result.full_text()));
            QCOMPARE(imported.dp_content, QString());
            QCOMPARE(imported.dp_err_warning, QString());
        } else {
            // One bad reference refuses the whole book: the message quotes it, and no commands
            // come back for the other cells.
            QVERIFY(!imported.op_result.success);
            QVERIFY2(imported.op_result.full_text().contains(refused), qPrintable(imported.op_result.full_text()));
            QCOMPARE(imported.dp_content, QString());
        }
    }

    void files_that_are_not_prep_workbooks_are_refused_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::newRow("plain export") << QByteArray("xlsx");
        QTest::newRow("text file") << QByteArray("text");
        QTest::newRow("missing") << QByteArray("missing");
    }
    void files_that_are_not_prep_workbooks_are_refused()
    {
        QFETCH(QByteArray, kind);
        auto wsm = loaded();
        // The kind is part of the name, so the path for "missing" is never written by another row.
        // The ending is .xlsx each time, so the refusal cannot rest on it.
        const QString path = _dir.filePath(QStringLiteral("other_") + QString::fromLatin1(kind) + QStringLiteral(".xlsx"));
        if (kind == "xlsx") {
            QVERIFY(wsm->export_to_xl(path, false).success);
        } else if (kind == "text") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a workbook");
        }
        const WorksheetManager::XLImport imported = wsm->import_from_xl(path);
        QVERIFY(!imported.op_result.success);
        QVERIFY2(imported.op_result.msg.contains(QStringLiteral("cannot be imported"))
                     || imported.op_result.msg.contains(QStringLiteral("does not exist")),
                 qPrintable(imported.op_result.full_text()));
        QCOMPARE(imported.dp_content, QString());
    }

    // Change content a user edited: lines that cannot be read are reported, the rest still
    // become steps; renames in a row become one step.
    void dp_commands_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("error_lines");
        // A line of spaces alone counts as blank: it gives neither a step nor an error.
        QTest::newRow("comments and blanks") << QStringLiteral("# note\n\n   \n") << QStringList() << 0;
        // The second line also covers keywords in lower case, a text in double quotes and an
        // escaped bracket, which makes the column name b]c.
        QTest::newRow("renames merge")
            << QStringLiteral("RENAME COLUMN col[a] TO 'x'\nrename column col[b\\]c] TO \"y\"\n")
            << QStringList({QStringLiteral("RENAME_COLUMNS")}) << 0;
        QTest::newRow("values of each kind")
            << QStringLiteral("CHANGE VALUE IN col[a] FROM BLANK TO 1.5\nCHANGE VALUE IN col[b] FROM True TO 'it\\'s'")
            << QStringList({QStringLiteral("UPDATE_VALUES"), QStringLiteral("UPDATE_VALUES")}) << 0;
        QTest::newRow("a change in named rows")
            << QStringLiteral("CHANGE VALUE IN col[a] FROM 1 TO 2 WHERE col[b] == 'x' or col[b] == 'y'")
            << QStringList({QStringLiteral("UPDATE_VALUES")}) << 0;
        // A WHERE with no condition is an error; reading it as no WHERE would change the value in
        // every row.
        QTest::newRow("a change with WHERE and no rows") << QStringLiteral("CHANGE VALUE IN col[a] FROM 1 TO 2 WHERE ")
                                                         << QStringList() << 1;
        // Three lines fail: a column list ending in a comma, an unknown command and a WHERE
        // without a condition. The good last line shows that reading goes on after errors.
        QTest::newRow("bad lines kept out")
            << QStringLiteral("DELETE COLUMNS col[a], \nDROP TABLE x\nDELETE ROWS WHERE\nDELETE COLUMNS col[b]")
            << QStringList({QStringLiteral("DELETE_COLUMNS")}) << 3;
        QTest::newRow("unclosed text") << QStringLiteral("RENAME COLUMN col[a] TO 'x") << QStringList() << 1;
    }
    void dp_commands()
    {
        QFETCH(QString, content);
        QFETCH(QStringList, steps);
        QFETCH(int, error_lines);
        const xlprep::DPCommands commands = xlprep::process_dp_commands(content);
        QStringList types;
        for (const StepPtr &step : commands.step_list)
            types << step->step_type.name();
        QCOMPARE(types, steps);
        // The empty case is asked first because splitting an empty text gives a list of one empty
        // entry, which would count as one error. Otherwise there is one line for each bad command.
        QCOMPARE(commands.errors.isEmpty() ? 0 : int(commands.errors.split(QLatin1Char('\n')).size()), error_lines);
    }

    void dp_values_read_back_exactly()
    {
        const xlprep::DPCommands commands = xlprep::process_dp_commands(
            QStringLiteral("CHANGE VALUE IN col[b\\]c] FROM 'it\\'s' TO BLANK\nRENAME COLUMN col[a] TO 'x'\n"
                           "RENAME COLUMN col[a] TO 'y'"));
        // One change and two renames. The renames cannot share a step, since a map holds one value
        // for the key "a" and 'x' would be lost.
        QCOMPARE(commands.step_list.size(), 3);
        const StepPtr &change = commands.step_list.at(0);
        QCOMPARE(change->param_text(StepParam::COLUMN_NAME), QStringLiteral("b]c"));
        QCOMPARE(change->param(StepParam::OLD_VALUE).toString(), QStringLiteral("it's"));
        // BLANK reads back as an invalid QVariant, which keeps a missing value apart from an empty
        // text.
        QVERIFY(!change->param(StepParam::NEW_VALUE).isValid());
        // A column renamed twice: the renames stay in order, one step each.
        QCOMPARE(commands.step_list.at(1)->param(StepParam::COLUMNS_DICT).toMap().value(QStringLiteral("a")).toString(),
                 QStringLiteral("x"));
        QCOMPARE(commands.step_list.at(2)->param(StepParam::COLUMNS_DICT).toMap().value(QStringLiteral("a")).toString(),
                 QStringLiteral("y"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstXLPrep)
#include "tst_xlprep.moc"
