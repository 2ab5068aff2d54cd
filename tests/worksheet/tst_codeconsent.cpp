// The consent before code that came with a worksheet file runs or leaves for a Cloud Worker: asked
// only for code not yet allowed, the answer remembered, a refusal told and nothing let through.
#include "csv_sheet.h"

#include "../testsupport/message_boxes.h"

#include "foundation/modalseam.h"
#include "worksheet/codeconsent.h"

#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Asks the worksheet page for consent at two points, when code is about to leave in a named action
// and when a worksheet opens without a replay, and checks both the result and the trust marks left
// on the steps. step_of turns the kind in a data row into a recipe step, a ModalScript gives the
// row's answer to the message box, and the boxes shown are then counted or read. A page over a
// two-column CSV is made anew for each row.
class TstCodeConsent : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row too, so autosaved files of one row are gone before
    // the next opens its page.
    void init() { QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively(); }

    void code_may_leave_data();
    void code_may_leave();
    void opening_asks_once_without_replay_data();
    void opening_asks_once_without_replay();
};

namespace {

// A recipe step of the given kind; a code step as a worksheet file from elsewhere brings it. A
// join brings its right worksheet's recipe: Python, Python beside a step of a kind this client
// does not know, or no code.
StepPtr step_of(const QString &kind)
{
    const auto plain = [] {
        return make_step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("a")}}});
    };
    if (kind == QLatin1String("none"))
        return plain();
    if (kind.startsWith(QLatin1String("join"))) {
        // Both "join" and "join unreadable" start from a code step; the second then gets a step
        // type that cannot be read, and its rows expect the question all the same.
        QJsonArray right = steps_to_json({kind == QLatin1String("join without code") ? plain() : make_step(StepType::RUN_CODE)});
        if (kind == QLatin1String("join unreadable"))
            right.append(QJsonObject{{QStringLiteral("step_type"), QStringLiteral("NO_SUCH_STEP")}});
        StepPtr join = make_step(StepType::JOIN, {{StepParam::RIGHT_WS_STEP_LIST,
                                                  QString::fromUtf8(QJsonDocument(right).toJson(QJsonDocument::Compact))}});
        // All three joins carry this mark, also the one without code. Its row expects no question,
        // so the mark on a join counts only together with what the right recipe holds.
        join->code_trust = CodeTrust::UNTRUSTED;
        return join;
    }
    StepPtr step = make_step(StepType::RUN_CODE);
    step->code_trust = kind == QLatin1String("untrusted") ? CodeTrust::UNTRUSTED : CodeTrust::TRUSTED;
    return step;
}

} // namespace

void TstCodeConsent::code_may_leave_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("may_leave");
    // Rows that expect no question still script a No: a box shown by mistake would then also turn
    // the result to false.
    QTest::newRow("no code") << "none" << int(QMessageBox::No) << false << true;
    QTest::newRow("code allowed before") << "trusted" << int(QMessageBox::No) << false << true;
    QTest::newRow("untrusted, allowed now") << "untrusted" << int(QMessageBox::Yes) << true << true;
    QTest::newRow("untrusted, refused") << "untrusted" << int(QMessageBox::No) << true << false;
    // Closing the box without a choice must count as a refusal.
    QTest::newRow("untrusted, box closed") << "untrusted" << int(QMessageBox::NoButton) << true << false;
    QTest::newRow("join, right recipe without code") << "join without code" << int(QMessageBox::No) << false << true;
    QTest::newRow("join, right recipe with code, refused") << "join" << int(QMessageBox::No) << true << false;
    QTest::newRow("join, unreadable right recipe, refused") << "join unreadable" << int(QMessageBox::No) << true << false;
    QTest::newRow("join, unreadable right recipe, allowed") << "join unreadable" << int(QMessageBox::Yes) << true << true;
}

void TstCodeConsent::code_may_leave()
{
    QFETCH(QString, kind);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, may_leave);
    CsvSheet sheet("a,b\n1,2\n");
    // The list is const but its steps are pointers, so the trust given by an answer can be read
    // back through the same recipe below.
    const StepList recipe{step_of(kind)};
    ModalScript script;
    script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    QCOMPARE(sheet.page->_code_may_leave(recipe, QStringLiteral("Export Data")), may_leave);
    const QStringList shown = boxes(script);
    QCOMPARE(!shown.isEmpty(), asked);
    if (!asked)
        return;
    QVERIFY(shown.first().startsWith(QStringLiteral("Run code from this worksheet?|")));
    QVERIFY2(shown.first().contains(QStringLiteral("Export Data runs that code")), qPrintable(shown.first()));
    // An allowed recipe is not asked about again; a refused one is told, and stays refused.
    QCOMPARE(has_untrusted_code_step(recipe), !may_leave);
    if (may_leave) {
        QCOMPARE(shown.size(), 1);
        // The second call must return true from the remembered answer; the count staying at 1
        // shows that no new box came up.
        QVERIFY(sheet.page->_code_may_leave(recipe, QStringLiteral("Export Data")));
        QCOMPARE(script.count(), 1);
    } else {
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown.last().startsWith(QStringLiteral("Code not allowed|Export Data did not start")));
    }
}

void TstCodeConsent::opening_asks_once_without_replay_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("trusted_after");
    QTest::newRow("no code") << "none" << int(QMessageBox::Yes) << false << true;
    QTest::newRow("allowed") << "untrusted" << int(QMessageBox::Yes) << true << true;
    QTest::newRow("refused") << "untrusted" << int(QMessageBox::No) << true << false;
}

void TstCodeConsent::opening_asks_once_without_replay()
{
    QFETCH(QString, kind);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, trusted_after);
    CsvSheet sheet("a,b\n1,2\n");
    const StepPtr step = step_of(kind);
    const StepList recipe_before = sheet.recipe();
    // The step is put straight into the recipe without being run; the old list goes back at the
    // end, before the sheet is destroyed.
    sheet.page->wsm->ws->step_list = recipe_before + StepList{step};
    ModalScript script;
    script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    // Without a replay nothing runs, whatever the answer.
    QVERIFY(!sheet.page->_check_untrusted_code(false));
    // A refusal gives one box here, not two as in code_may_leave: there is no stopped action to
    // tell about.
    QCOMPARE(script.count(), asked ? 1 : 0);
    QCOMPARE(!has_untrusted_code_step({step}), trusted_after);
    QVERIFY(sheet.page->ready());
    sheet.page->wsm->ws->step_list = recipe_before;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The test object lives inside the lambda, so it is built after QApplication and gone before
    // it.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstCodeConsent test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_codeconsent.moc"
