/*
 * Checks what MsgBox shows and what its calls return, in two ways. Most tests hold a ModalScript,
 * which records each box as a request and answers it, so the test reads text, details, icon and
 * buttons from the record. The last three open real boxes instead: such a call blocks in its own
 * event loop, so each test queues zero-delay timers beforehand, and these look at the box and
 * click it from inside that loop. Those tests need a process with no modal handler left installed.
 */
#include "foundation/alertbox.h"
#include "foundation/modalseam.h"

#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// A message box as the packaged application on macOS shows it.
class PackagedMacMsgBox : public MsgBox
{
public:
    using MsgBox::MsgBox;

protected:
    // Overriding both checks lets the branch for a packaged Mac application run on whatever
    // platform the tests run on.
    bool _is_mac() const override { return true; }
    bool _is_packaged() const override { return true; }
};

// The modal box now open, if any.
QMessageBox *open_box()
{
    // The cast gives null when no modal widget is open or when it is not a message box, so callers
    // verify the result before using it.
    return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
}

} // namespace

class TstMsgBox : public QObject
{
    Q_OBJECT

private slots:
    void message_and_details_data();
    void message_and_details();
    void long_details_cut_only_packaged_on_mac_data();
    void long_details_cut_only_packaged_on_mac();
    void exception_details();
    void titles_and_icons_data();
    void titles_and_icons();
    void custom_picture();
    void check_box_reply();
    void question_buttons();

    void real_box_is_answered_and_destroyed();
    void nested_call_leaves_the_open_box_alone();
    void stacked_notices_dismissed_in_any_order_data();
    void stacked_notices_dismissed_in_any_order();

private:
    // Shared by all tests as the owner of their boxes. The stacked test also searches its children
    // for boxes that were left behind.
    QWidget _parent;
};

void TstMsgBox::message_and_details_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    QTest::addColumn<bool>("user_error");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("shown_details");
    // These two strings sit on either side of the limit: 500 characters are shown whole, 501 are
    // cut.
    const QString m500(500, QLatin1Char('m'));
    const QString m501 = m500 + QLatin1Char('x');
    const QString cut = m500 + QStringLiteral("...\n...");
    const QString prefix = QStringLiteral("An error occurred:\n\n");
    QTest::newRow("500 characters shown whole") << "info" << m500 << "d" << false << m500 << "d";
    // The shown text keeps the first 500 characters and ends in dots on two lines. The whole
    // message moves to the front of the details, with a blank line before the given "d", so
    // nothing is lost by the cut.
    QTest::newRow("501 characters cut") << "info" << m501 << "d" << false << cut << m501 + "\n\nd";
    // With no details given, the blank line after the moved message is still there.
    QTest::newRow("cut without details") << "success" << m501 << "" << false << cut << m501 + "\n\n";
    QTest::newRow("error prefix") << "error"
                                  << "disk full"
                                  << "" << false << prefix + "disk full"
                                  << "";
    // With user_error set, the text is shown as given; the row above shows the prefix an ordinary
    // error gets.
    QTest::newRow("user error without prefix") << "error"
                                               << "Pick a column"
                                               << "" << true << "Pick a column"
                                               << "";
    // The prefix is 20 characters long, so 20 + 481 = 501 is one over the limit, although the
    // message alone would fit. The details then receive the prefixed text, not the bare message.
    QTest::newRow("prefix counts toward the limit")
        << "error" << QString(481, QLatin1Char('e')) << "" << false
        << (prefix + QString(481, QLatin1Char('e'))).left(500) + "...\n..."
        << prefix + QString(481, QLatin1Char('e')) + "\n\n";
    QTest::newRow("empty message") << "warning"
                                   << ""
                                   << "" << false << ""
                                   << "";
    // Error texts may quote connection strings and settings: their secrets never show.
    QTest::newRow("error masks credentials") << "error" << "cannot reach postgresql://ml:hunter2@db/x"
                                             << "login: pwd=hunter2" << true
                                             << "cannot reach postgresql://ml:***@db/x" << "login: pwd=***";
    QTest::newRow("warning masks credentials") << "warning" << "api_key=abc123 refused" << "token: t0k" << false
                                               << "api_key=*** refused" << "token: ***";
    // Characters, not UTF-16 units, are counted: 500 emoji stay whole.
    const QString emoji = QStringLiteral("\U0001F600").repeated(500);
    // Each emoji takes two UTF-16 units, so this string has a size() of 1000. A cut that went by
    // size() would shorten it, and could split a pair in half.
    QTest::newRow("500 emoji shown whole") << "info" << emoji << "" << false << emoji << "";
}

void TstMsgBox::message_and_details()
{
    QFETCH(QString, kind);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    QFETCH(bool, user_error);
    QFETCH(QString, shown);
    QFETCH(QString, shown_details);
    // The script must exist before the call, or a real box would open and wait for a user. No
    // answer is queued here; the call returns all the same.
    ModalScript script;
    MsgBox alertbox(&_parent);
    // Designated initialisers have to follow the order in which Opts declares its fields, here and
    // in the other calls.
    const MsgBox::Opts opts{.details = details, .user_error = user_error};
    if (kind == QLatin1String("info"))
        alertbox.information(msg, opts);
    else if (kind == QLatin1String("success"))
        alertbox.success(msg, opts);
    else if (kind == QLatin1String("warning"))
        alertbox.warning(msg, opts);
    else
        alertbox.error(msg, opts);
    // One call must give exactly one box, also when the text was cut or masked.
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
    QCOMPARE(script.last().parent, &_parent);
    QCOMPARE(script.last().text, shown);
    QCOMPARE(script.last().details, shown_details);
}

void TstMsgBox::long_details_cut_only_packaged_on_mac_data()
{
    QTest::addColumn<bool>("packaged_mac");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("cut");
    QTest::newRow("200 never cut") << true << 200 << false;
    // One character over the limit: the first 200 stay and a pointer to the application logs
    // follows. The next row has the same length but a plain MsgBox, which keeps all 201.
    QTest::newRow("201 cut on packaged mac") << true << 201 << true;
    QTest::newRow("201 kept elsewhere") << false << 201 << false;
}

void TstMsgBox::long_details_cut_only_packaged_on_mac()
{
    QFETCH(bool, packaged_mac);
    QFETCH(int, length);
    QFETCH(bool, cut);
    ModalScript script;
    // Both variants are called through the base type, so only the two overridden checks make the
    // difference between the rows.
    std::unique_ptr<MsgBox> alertbox =
        packaged_mac ? std::make_unique<PackagedMacMsgBox>(&_parent) : std::make_unique<MsgBox>(&_parent);
    const QString details(length, QLatin1Char('d'));
    alertbox->information(QStringLiteral("m"), {.details = details});
    QCOMPARE(script.last().details,
             cut ? details.left(200) + QStringLiteral("..\n\nSee more in application logs") : details);
}

void TstMsgBox::exception_details()
{
    ModalScript script;
    MsgBox alertbox(&_parent);
    // Both calls must stay inside the handler. They pass only a flag, not the exception, so the
    // text can come only from the exception being handled at that moment.
    try {
        throw ZLVError(QStringLiteral("disk full"));
    } catch (...) {
        alertbox.error(QStringLiteral("Save failed"), {.exc_info = true});
        alertbox.warning(QStringLiteral("Save failed"),
                         {.details = QStringLiteral("given"), .exc_info = true});
    }
    QCOMPARE(script.requests().at(0).details, QStringLiteral("Exception traceback:\ndisk full"));
    // The traceback is appended straight to the given details, with no separator between them.
    QCOMPARE(script.requests().at(1).details, QStringLiteral("givenException traceback:\ndisk full"));
}

void TstMsgBox::titles_and_icons_data()
{
    // Both enums travel through the table as int; the test turns the type back into MsgBoxType
    // before it picks the method.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("icon");
    QTest::newRow("info") << int(MsgBoxType::INFO) << "Info" << int(QMessageBox::Information);
    QTest::newRow("success") << int(MsgBoxType::SUCCESS) << "Success" << int(QMessageBox::Information);
    QTest::newRow("error uses the warning icon")
        << int(MsgBoxType::ERROR) << "Error" << int(QMessageBox::Warning);
    QTest::newRow("warning") << int(MsgBoxType::WARN) << "Warning" << int(QMessageBox::Warning);
    QTest::newRow("question") << int(MsgBoxType::QUESTION) << "Question" << int(QMessageBox::Question);
}

void TstMsgBox::titles_and_icons()
{
    QFETCH(int, type);
    QFETCH(QString, title);
    QFETCH(int, icon);
    ModalScript script;
    MsgBox alertbox(&_parent);
    // One way to show a box of the row's kind, used three times below with different options:
    // none, an own title, and a picture that cannot be read.
    const auto show = [&](const MsgBox::Opts &opts) {
        switch (MsgBoxType(type)) {
        case MsgBoxType::INFO:
            return alertbox.information(QStringLiteral("m"), opts);
        case MsgBoxType::SUCCESS:
            return alertbox.success(QStringLiteral("m"), opts);
        case MsgBoxType::ERROR:
            return alertbox.error(QStringLiteral("m"), opts);
        case MsgBoxType::WARN:
            return alertbox.warning(QStringLiteral("m"), opts);
        case MsgBoxType::QUESTION:
            // question() returns a value while the other methods return nothing, so it needs a
            // separate return; returning its result would give the lambda two return types.
            alertbox.question(QStringLiteral("m"), opts);
            return;
        }
    };
    show({});
    QCOMPARE(script.last().title, title);
    // The resource pictures are absent in tests, so every kind falls back to its standard icon.
    QCOMPARE(int(script.last().icon), icon);
    show({.title = QStringLiteral("Own title")});
    QCOMPARE(script.last().title, QStringLiteral("Own title"));
    // A custom picture that cannot be read gives the standard icon too.
    show({.custom_pixmap_resource = QStringLiteral("/no/such/picture.png")});
    QCOMPARE(int(script.last().icon), icon);
}

void TstMsgBox::custom_picture()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.png"));
    // The unusual size is what identifies the picture later, when the box's pixmap is measured.
    QPixmap picture(24, 16);
    picture.fill(Qt::red);
    QVERIFY(picture.save(path));
    ModalScript script;
    // The picture is checked in this callback because the dialog is at hand here; a box is
    // destroyed along with its call.
    script.answer([](const ModalSeam::Request &r) {
        auto *box = qobject_cast<QMessageBox *>(r.dialog);
        // On failure QCOMPARE leaves the enclosing function with a bare return, which would not
        // compile in a lambda that returns an Answer. The inner lambda returns nothing, so the
        // macro fits there.
        [&] { QCOMPARE(box->iconPixmap().size(), QSize(24, 16)); }();
        return ModalSeam::Answer::pressed(QMessageBox::Ok);
    });
    MsgBox alertbox(&_parent);
    alertbox.information(QStringLiteral("m"), {.custom_pixmap_resource = path});
    // The picture is shown, and the box still reports its kind.
    QCOMPARE(int(script.last().icon), int(QMessageBox::Information));
    // The loaded picture stays in the MsgBox after the call has ended.
    QVERIFY(alertbox.custom_pixmap);
}

void TstMsgBox::check_box_reply()
{
    ModalScript script;
    MsgBox alertbox(&_parent);
    // Before the first box there is no reply to report, and that reads as false.
    QVERIFY(!alertbox.additional_question_reply());
    // The second argument is the state of the check box. The answer is queued for the next box.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok, true));
    alertbox.information(QStringLiteral("m"), {.additional_question = QStringLiteral("Do not remind again")});
    // The optional keeps two cases apart: no check box at all is nullopt, while a check box with
    // an empty label holds an empty string.
    QCOMPARE(script.last().checkbox_text, std::optional<QString>(QStringLiteral("Do not remind again")));
    QVERIFY(alertbox.additional_question_reply());
    // A box without a check box reads false, whatever the box before it said.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok, true));
    // The queued answer claims a ticked check box, but this box has none, so the tick must not
    // reach the reply.
    alertbox.information(QStringLiteral("m"));
    QCOMPARE(script.last().checkbox_text, std::nullopt);
    QVERIFY(!alertbox.additional_question_reply());
    // An empty question text still gives a check box.
    alertbox.warning(QStringLiteral("m"), {.additional_question = QString()});
    QCOMPARE(script.last().checkbox_text, std::optional<QString>(QString()));
}

void TstMsgBox::question_buttons()
{
    ModalScript script;
    MsgBox alertbox(&_parent);
    // Without buttons a question has a single OK.
    QCOMPARE(alertbox.question(QStringLiteral("Go?")), std::optional(QMessageBox::Ok));
    const MsgBox::Opts yes_no{.buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes};
    // A queued answer serves one box only. The last question below finds none and ends as if the
    // box had been closed, which gives No, not a second Yes.
    script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
    QCOMPARE(alertbox.question(QStringLiteral("Go?"), yes_no), std::optional(MsgBox::Yes));
    QCOMPARE(script.last().default_button, MsgBox::Yes);
    // Escape or the close control answers No.
    QCOMPARE(alertbox.question(QStringLiteral("Go?"), yes_no), std::optional(MsgBox::No));
}

void TstMsgBox::real_box_is_answered_and_destroyed()
{
    // An installed handler would answer in place of the box, and the timer below would find
    // nothing to click.
    QVERIFY(!ModalSeam::has_handler());
    MsgBox alertbox(&_parent);
    // Becomes null by itself when the box is destroyed, which the last check relies on.
    QPointer<QMessageBox> seen;
    bool modal = false;
    // Queued before question(), because that call blocks until the box is answered. The timer
    // fires inside the box's event loop.
    QTimer::singleShot(0, this, [&] {
        seen = open_box();
        QVERIFY(seen);
        // Kept in a variable because the box no longer exists once question() has returned.
        modal = seen->windowModality() == Qt::WindowModal;
        // Ticked before Escape: the tick counts even when the box is dismissed without a click on
        // a button.
        seen->checkBox()->setChecked(true);
        QTest::keyClick(seen, Qt::Key_Escape);
    });
    const auto pressed = alertbox.question(
        QStringLiteral("Delete the page?"),
        {.additional_question = QStringLiteral("Do not ask again"), .buttons = MsgBox::Yes | MsgBox::No});
    QCOMPARE(pressed, std::optional(MsgBox::No));
    QVERIFY(modal);
    QVERIFY(alertbox.additional_question_reply());
    QVERIFY(!seen); // the box went with its call
}

void TstMsgBox::nested_call_leaves_the_open_box_alone()
{
    MsgBox alertbox(&_parent);
    QPointer<QMessageBox> outer;
    std::optional<QMessageBox::StandardButton> inner_answer;
    // The order is: the outer question blocks, this timer fires in its loop, queues a second timer
    // and asks the inner question. The second timer clicks Yes, the inner call returns here, and
    // only then is the outer box checked and answered. Swapping the inner timer and the inner
    // question would leave the inner box without an answer.
    QTimer::singleShot(0, this, [&] {
        outer = open_box();
        // A timer fires while the first box is open and asks again on the same object.
        QTimer::singleShot(0, this, [&] {
            QMessageBox *inner = open_box();
            // The active modal widget must now be the newer box; finding the outer one would mean
            // that it was reused.
            QVERIFY(inner && inner != outer);
            inner->button(QMessageBox::Yes)->click();
        });
        inner_answer = alertbox.question(QStringLiteral("Inner?"), {.buttons = MsgBox::Yes | MsgBox::No});
        QVERIFY(outer); // still open and alive
        QCOMPARE(outer->text(), QStringLiteral("Outer?"));
        outer->button(QMessageBox::No)->click();
    });
    const auto outer_answer =
        alertbox.question(QStringLiteral("Outer?"), {.buttons = MsgBox::Yes | MsgBox::No});
    QCOMPARE(inner_answer, std::optional(MsgBox::Yes));
    QCOMPARE(outer_answer, std::optional(MsgBox::No));
}

void TstMsgBox::stacked_notices_dismissed_in_any_order_data()
{
    // Boxes opened one inside another's loop, oldest first: I(nformation), S(uccess), W(arning),
    // E(rror), Q(uestion). A newer box closes the older notices; the boxes still open are then
    // dismissed in `order`. After `dismissed` dismissals the owner goes away: its object only
    // ("box"), or with the widget the boxes sit on ("page"), as a page replaced by another does.
    QTest::addColumn<QString>("kinds");
    // Positions in `kinds` of the boxes to dismiss, counted from 0. Boxes closed by a newer one
    // must not be listed, since the test requires a listed box to be visible.
    QTest::addColumn<QList<int>>("order");
    // The value -1 means that the owner stays until the boxes are done.
    QTest::addColumn<int>("dismissed");
    QTest::addColumn<QString>("owner_goes");
    QTest::newRow("notices: the newest closes the older") << "ISW" << QList<int>{2} << -1 << "";
    // Q closes the notice at 1. The errors at 0 and 3 and the question at 2 stay open, and the
    // oldest is clicked first although its loop is the outermost.
    QTest::newRow("errors stay, oldest dismissed first") << "EIQE" << QList<int>{0, 2, 3} << -1 << "";
    QTest::newRow("older error before the newest notice") << "EWI" << QList<int>{0, 2} << -1 << "";
    QTest::newRow("newest notice before the older error") << "EWI" << QList<int>{2, 0} << -1 << "";
    // E closes the notice at 0, then the MsgBox is destroyed before the first click. Boxes 1 and 2
    // must still be open and answerable.
    QTest::newRow("owner object gone with boxes open") << "IES" << QList<int>{1, 2} << 0 << "box";
    QTest::newRow("owner object gone after one dismissal") << "EIS" << QList<int>{2, 0} << 1 << "box";
    QTest::newRow("page gone with its notice open") << "I" << QList<int>{} << 0 << "page";
    // E closes the notice at 1, which leaves 0, 2 and 3. Box 3 is clicked, then the page goes, and
    // the calls for 0 and 2 must return without a click.
    QTest::newRow("page gone with stacked boxes") << "QIEW" << QList<int>{3} << 1 << "page";
    QTest::newRow("page gone after the last dismissal") << "IW" << QList<int>{1} << 1 << "page";
}

void TstMsgBox::stacked_notices_dismissed_in_any_order()
{
    QFETCH(QString, kinds);
    QFETCH(QList<int>, order);
    QFETCH(int, dismissed);
    QFETCH(QString, owner_goes);
    QVERIFY(!ModalSeam::has_handler());

    // The page may be deleted in the middle of the run. The pointer is then null, and the delete
    // at the end does nothing.
    QPointer<QWidget> page = new QWidget(&_parent);
    auto owner = std::make_unique<MsgBox>(page.data());
    const qsizetype count = kinds.size();
    // The three lists share the index of the box in `kinds`: the box itself, whether its call has
    // returned, and whether the script clicked it.
    QList<QPointer<QMessageBox>> boxes(count);
    QList<bool> returned(count, false);
    QList<bool> clicked(count, false);
    // These three kinds are closed by a newer box; errors and questions stay open.
    const auto is_notice = [&kinds](qsizetype i) { return QStringLiteral("ISW").contains(kinds[i]); };

    // Each action runs from a timer, so from the innermost loop open at its time. The timers
    // go with this call: none may reach the next row's actions.
    QObject scope;
    QList<std::function<void()>> actions;
    // Runs one action per timer shot, first in, first out. The action leaves the list before it
    // runs, since an opening action blocks while later ones are taken from the same list. The
    // removed function object lives until its call ends.
    const auto next = [&] {
        QTimer::singleShot(0, &scope, [&] {
            if (!actions.isEmpty())
                actions.takeFirst()();
        });
    };
    for (qsizetype i = 0; i < count; ++i) {
        // Opens box i. The inner timer is queued first, because the call further down returns only
        // after the box is closed.
        actions << [&, i] {
            QTimer::singleShot(0, &scope, [&, i] {
                boxes[i] = open_box();
                QVERIFY(boxes[i]);
                // An older box can be closed and yet alive, because its call cannot return while
                // newer loops run above it. So visibility is what is checked here, not existence.
                for (qsizetype older = 0; older < i; ++older) {
                    if (boxes[older])
                        QCOMPARE(boxes[older]->isVisible(), !is_notice(older) && !clicked[older]);
                }
                // Called from inside the loop of box i, so the next action opens its box one level
                // deeper or starts the dismissals.
                next();
            });
            const QString text = QString::number(i);
            // The owner may be reset while this call is still blocked, so after it only the test's
            // own list is touched.
            MsgBox *alertbox = owner.get();
            switch (kinds[i].toLatin1()) {
            case 'I': alertbox->information(text); break;
            case 'S': alertbox->success(text); break;
            case 'W': alertbox->warning(text); break;
            case 'E': alertbox->error(text); break;
            default: alertbox->question(text, {.buttons = MsgBox::Yes | MsgBox::No}); break;
            }
            returned[i] = true;
        };
    }
    // The MsgBox is destroyed in both cases. For "page" its parent widget goes too, along with the
    // boxes on it.
    const auto owner_goes_away = [&] {
        owner.reset();
        if (owner_goes == QLatin1String("page"))
            delete page.data();
        next();
    };
    // Zero places the departure after the last opening and before the first click.
    if (dismissed == 0)
        actions << owner_goes_away;
    for (qsizetype n = 0; n < order.size(); ++n) {
        const int i = order[n];
        actions << [&, i] {
            // Fails if a newer box closed one that should have stayed, or if losing the owner took
            // the box with it.
            QVERIFY2(boxes[i] && boxes[i]->isVisible(), qPrintable(QStringLiteral("box %1 is not open").arg(i)));
            clicked[i] = true;
            // Ends the box's loop; an outer box's loop ends once the inner ones have.
            boxes[i]->buttons().constFirst()->click();
            next();
        };
        // With `dismissed` at 1 this matches after the first click (n = 0). The value -1 never
        // matches, as n + 1 starts at 1.
        if (n + 1 == dismissed)
            actions << owner_goes_away;
    }
    // A box the script misses would wait for ever: close every box and fail.
    bool stuck = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [&] {
        stuck = true;
        for (QMessageBox *box : _parent.findChildren<QMessageBox *>())
            box->done(QMessageBox::Ok);
    });
    // Shorter than the 40 seconds waited below, so stuck boxes are closed and reported before that
    // wait gives up.
    watchdog.start(30000);
    // Only queues the first action; it runs once the wait below processes events.
    next();
    QTRY_VERIFY_WITH_TIMEOUT(actions.isEmpty() || stuck, 40000);
    QVERIFY(!stuck);
    for (qsizetype i = 0; i < count; ++i) {
        // An empty action list says only that every action was started. The blocked calls may
        // still be unwinding, so their return is waited for.
        QTRY_VERIFY2(returned[i], qPrintable(QStringLiteral("box %1's call did not return").arg(i)));
        QVERIFY(!boxes[i]); // each box went with its call
    }
    delete page.data();
    QVERIFY(_parent.findChildren<QMessageBox *>().isEmpty());
}

int run_tst_alertbox(int argc, char **argv)
{
    TstMsgBox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_alertbox.moc"
