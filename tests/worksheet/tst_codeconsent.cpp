// The consent before code that came with a worksheet file runs or leaves for a Cloud Worker: asked
// only for code not yet allowed, the answer remembered, a refusal told and nothing let through.
#include "csv_sheet.h"

#include "../testsupport/message_boxes.h"

#include "foundation/modalseam.h"
#include "worksheet/codeconsent.h"

#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QDir>

class TstCodeConsent : public QObject
{
    Q_OBJECT

private slots:
    void init() { QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively(); }

    void code_may_leave_data();
    void code_may_leave();
    void opening_asks_once_without_replay_data();
    void opening_asks_once_without_replay();
};

namespace {

// A recipe step of the given kind; a code step as a worksheet file from elsewhere brings it.
StepPtr step_of(const QString &kind)
{
    if (kind == QLatin1String("none"))
        return make_step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("a")}}});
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
    QTest::newRow("no code") << "none" << int(QMessageBox::No) << false << true;
    QTest::newRow("code allowed before") << "trusted" << int(QMessageBox::No) << false << true;
    QTest::newRow("untrusted, allowed now") << "untrusted" << int(QMessageBox::Yes) << true << true;
    QTest::newRow("untrusted, refused") << "untrusted" << int(QMessageBox::No) << true << false;
    QTest::newRow("untrusted, box closed") << "untrusted" << int(QMessageBox::NoButton) << true << false;
}

void TstCodeConsent::code_may_leave()
{
    QFETCH(QString, kind);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, may_leave);
    CsvSheet sheet("a,b\n1,2\n");
    const StepList recipe{step_of(kind)};
    ModalScript script;
    script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    QCOMPARE(sheet.page->_code_may_leave(recipe, QStringLiteral("Export Data")), may_leave);
    const QStringList shown = boxes(script);
    if (!asked) {
        QCOMPARE(shown, QStringList());
        return;
    }
    QVERIFY(shown.first().startsWith(QStringLiteral("Run code from this worksheet?|")));
    QVERIFY2(shown.first().contains(QStringLiteral("Export Data runs that code")), qPrintable(shown.first()));
    // An allowed recipe is not asked about again; a refused one is told, and stays refused.
    QCOMPARE(has_untrusted_code_step(recipe), !may_leave);
    if (may_leave) {
        QCOMPARE(shown.size(), 1);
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
    sheet.page->wsm->ws->step_list = recipe_before + StepList{step};
    ModalScript script;
    script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    // Without a replay nothing runs, whatever the answer.
    QVERIFY(!sheet.page->_check_untrusted_code(false));
    QCOMPARE(script.count(), asked ? 1 : 0);
    QCOMPARE(!has_untrusted_code_step({step}), trusted_after);
    QVERIFY(sheet.page->ready());
    sheet.page->wsm->ws->step_list = recipe_before;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstCodeConsent test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_codeconsent.moc"
