/*
 * Tests ModalSeam, through which dialogs, file choosers and input boxes are requested, with a
 * ModalScript that answers in place of a user. Answers are queued first, each request takes the
 * next one, and the script records every request for inspection; a request that finds no answer
 * left is cancelled. The last test shows that uncaught exceptions reach the user through the same
 * seam, also from a worker thread.
 */
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"

#include "zelvorantcore/base/core_def.h"

#include <QLineEdit>
#include <QTest>
#include <QThread>

class TstModalSeam : public QObject
{
    Q_OBJECT

private slots:
    void dialog_is_answered_by_the_script();
    void file_choosers_and_inputs();
    void uncaught_failure_shows_an_error_box();
};

void TstModalSeam::dialog_is_answered_by_the_script()
{
    ModalScript script;
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Rename Tab"));
    auto *edit = new QLineEdit(&dialog);
    // Instead of a fixed answer this queues a function, which is called with the request while the
    // dialog is open.
    script.answer([&](const ModalSeam::Request &r) {
        // The handler works on the live dialog, as a user would.
        r.dialog->findChild<QLineEdit *>()->setText(QStringLiteral("Q3"));
        // accept() comes first because it sets the result that the next line hands back as the
        // answer.
        r.dialog->accept();
        return ModalSeam::Answer::result(r.dialog->result());
    });
    QCOMPARE(ModalSeam::exec(&dialog), int(QDialog::Accepted));
    QCOMPARE(edit->text(), QStringLiteral("Q3"));
    QCOMPARE(script.last().title, QStringLiteral("Rename Tab"));
    // Without an answer the dialog is rejected.
    QCOMPARE(ModalSeam::exec(&dialog), int(QDialog::Rejected));
    // The dialog still held Accepted from the first run, so this shows that the rejection also
    // replaced its stored result.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TstModalSeam::file_choosers_and_inputs()
{
    ModalScript script;
    // Answers are used up in this order whatever the kind of request, so the four must line up
    // with the first four calls below.
    script.answer(ModalSeam::Answer::ok(QStringLiteral("/data/a.csv")))
        .answer(ModalSeam::Answer::files({QStringLiteral("/d/1.csv"), QStringLiteral("/d/2.csv")}))
        .answer(ModalSeam::Answer::ok(QStringLiteral("New name")))
        .answer(ModalSeam::Answer::value(5000));
    QCOMPARE(ModalSeam::get_open_file_name(nullptr, QStringLiteral("Open"), QStringLiteral("/data"),
                                           QStringLiteral("CSV (*.csv)")),
             QStringLiteral("/data/a.csv"));
    QCOMPARE(script.last().kind, ModalSeam::Kind::OpenFileName);
    QCOMPARE(script.last().dir, QStringLiteral("/data"));
    QCOMPARE(script.last().filter, QStringLiteral("CSV (*.csv)"));
    QCOMPARE(ModalSeam::get_open_file_names(nullptr, QStringLiteral("Upload")),
             (QStringList{QStringLiteral("/d/1.csv"), QStringLiteral("/d/2.csv")}));
    QCOMPARE(ModalSeam::get_text(nullptr, QStringLiteral("Rename Tab"), QStringLiteral("Name"),
                                 QStringLiteral("old")),
             std::optional<QString>(QStringLiteral("New name")));
    QCOMPARE(script.last().value, QStringLiteral("old"));
    // A number beyond the input's range is held to it.
    QCOMPARE(ModalSeam::get_int(nullptr, QStringLiteral("Rows"), QStringLiteral("Rows"), 10, 1, 1000),
             std::optional<int>(1000));
    // Unanswered requests are cancelled.
    QCOMPARE(ModalSeam::get_save_file_name(nullptr, QStringLiteral("Save")), QString());
    QCOMPARE(ModalSeam::get_existing_directory(nullptr, QStringLiteral("Folder")), QString());
    // A cancelled input gives no value at all, whereas the cancelled file choosers above give an
    // empty text.
    QCOMPARE(ModalSeam::get_item(nullptr, QStringLiteral("Pick"), QStringLiteral("Column"), {"a", "b"}),
             std::nullopt);
    // Four answered and three unanswered requests: the cancelled ones are recorded too.
    QCOMPARE(script.count(), 7);
}

void TstModalSeam::uncaught_failure_shows_an_error_box()
{
    ModalScript script;
    try {
        throw ZLVError(QStringLiteral("index out of range"));
    } catch (...) {
        // The handler is passed only the context text, so it has to be called inside the catch
        // block, while the exception is still the current one.
        handle_uncaught_exception(QStringLiteral("a slot"));
    }
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, QStringLiteral("An error occurred:\n\nindex out of range"));
    QCOMPARE(script.last().title, QStringLiteral("Error"));

    // From a worker thread the box comes later, on the GUI thread.
    QThread *worker = QThread::create([] {
        try {
            throw std::runtime_error("lost connection");
        } catch (...) {
            handle_uncaught_exception(QStringLiteral("a job"));
        }
    });
    worker->start();
    // wait() does not process events, so the count must still be 1 right after it. The second box
    // appears once QTRY_COMPARE runs the event loop.
    QVERIFY(worker->wait(5000));
    QCOMPARE(script.count(), 1);
    QTRY_COMPARE(script.count(), 2);
    QCOMPARE(script.last().text, QStringLiteral("An error occurred:\n\nlost connection"));
    delete worker;
}

int run_tst_modalseam(int argc, char **argv)
{
    TstModalSeam test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modalseam.moc"
