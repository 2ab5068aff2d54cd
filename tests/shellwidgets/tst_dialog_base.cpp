// The dialog base: result boxes, the dark-mode fix, font changes and timed highlighting.
#include "testclasses.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "common/commonwidgets_dialog.h"
#include "zelvorantcore/base/core_def.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using OptOP = std::optional<OPResult>;
// Needed for the data columns that carry these types through QFETCH.
Q_DECLARE_METATYPE(OptOP)
Q_DECLARE_METATYPE(FontChange)

class TestDialogBase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void popupResultText_data();
    void popupResultText();
    void popupOpResultByStatus_data();
    void popupOpResultByStatus();
    void fixDarkMode();

    void highlightStyle_data();
    void highlightStyle();
    void highlightRestores();
    void highlightColourFollowsTheme();
    void hiddenWidgetKeepsHighlight();
    void destroyedWidgetIsNotTouched();
    void highlightWithoutWidget();
    void animatorOutlivedByWidget();

    void changeFont_data();
    void changeFont();
    void changeFontWithoutWidget();
    void delayUi();
};

// Runs before each test function and data row. The theme flag is global, and the blue highlight
// expected in most tests here holds only in light mode.
void TestDialogBase::init()
{
    appstatus_glbl().is_dark_mode = false;
}

// Also runs after a test that failed halfway in dark mode, so the flag does not leak into the
// other test classes of this executable.
void TestDialogBase::cleanup()
{
    appstatus_glbl().is_dark_mode = false;
}

void TestDialogBase::popupResultText_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("intro");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<bool>("user_error");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // Intro and message are joined by a blank line; in the next two rows the empty part takes its
    // separator with it, leaving just A or B.
    QTest::newRow("intro and message") << true << "A" << "B" << false << "Success" << "A\n\nB";
    QTest::newRow("intro only") << true << "A" << "" << false << "Success" << "A";
    QTest::newRow("message only") << true << "" << "B" << false << "Success" << "B";
    QTest::newRow("error prefix") << false << "A" << "B" << false << "Error"
                                  << "An error occurred:\n\nA\n\nB";
    // A user error loses only the prefix; the title stays Error.
    QTest::newRow("user error without prefix") << false << "" << "B" << true << "Error" << "B";
    QTest::newRow("empty error keeps its prefix") << false << "" << "" << false << "Error"
                                                  << "An error occurred:\n\n";
}

void TestDialogBase::popupResultText()
{
    QFETCH(bool, success);
    QFETCH(QString, intro);
    QFETCH(QString, msg);
    QFETCH(bool, user_error);
    QFETCH(QString, title);
    QFETCH(QString, text);

    // Records the box requests, so the test can read the title, text and parent that a user would
    // have been shown.
    ModalScript script;
    ZLVDialog dialog(nullptr);
    // The success rows go through popup_result and the others through popup_error, which alone
    // takes the user_error flag here.
    if (success)
        dialog.popup_result(true, msg, "the details", QString(), intro);
    else
        dialog.popup_error(msg, "the details", QString(), intro, user_error);
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
    QCOMPARE(script.last().title, title);
    QCOMPARE(script.last().text, text);
    QCOMPARE(script.last().details, QStringLiteral("the details"));
    QCOMPARE(script.last().parent, &dialog);
}

void TestDialogBase::popupOpResultByStatus_data()
{
    QTest::addColumn<OptOP>("result");
    QTest::addColumn<QString>("intro");
    QTest::addColumn<QString>("title"); // empty: no box at all
    QTest::addColumn<QString>("text");

    // Without a result the intro alone opens no box.
    QTest::newRow("no result") << OptOP() << "Intro" << "" << "";
    // A success with neither message nor intro stays silent, whereas a failure with an empty
    // message, further down, still opens its box.
    QTest::newRow("nothing to say") << OptOP(OPResult::ok()) << "" << "" << "";
    QTest::newRow("success") << OptOP(OPResult::ok("Saved")) << "" << "Success" << "Saved";
    QTest::newRow("failure") << OptOP(OPResult::fail("Broken", "trace")) << "Could not search model.."
                             << "Error" << "An error occurred:\n\nCould not search model..\n\nBroken";
    QTest::newRow("failure with details only") << OptOP(OPResult::fail("", "trace")) << ""
                                               << "Error" << "An error occurred:\n\n";
    // Neither outcome has been set on this result, so its box is titled Info and not Success.
    OPResult undecided;
    undecided.msg = "Queued";
    QTest::newRow("undecided is no success") << OptOP(undecided) << "" << "Info" << "Queued";
    // Here the flags are cleared explicitly and only details and intro are present: the intro
    // becomes the text, and the details go to their own field.
    OPResult not_success;
    not_success.success = false;
    not_success.error = false;
    not_success.details = "what happened";
    QTest::newRow("neither flag, intro") << OptOP(not_success) << "Intro" << "Info" << "Intro";
}

void TestDialogBase::popupOpResultByStatus()
{
    QFETCH(OptOP, result);
    QFETCH(QString, intro);
    QFETCH(QString, title);
    QFETCH(QString, text);

    ModalScript script;
    ZLVDialog dialog(nullptr);
    dialog.popup_op_result(result, intro);
    // Returning here also protects the last comparison, which dereferences result: the row without
    // a result holds an empty optional.
    if (title.isEmpty()) {
        QCOMPARE(script.count(), 0);
        return;
    }
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, title);
    QCOMPARE(script.last().text, text);
    QCOMPARE(script.last().details, result->details);
}

void TestDialogBase::fixDarkMode()
{
    ZLVDialog dialog(nullptr);
    // Declared after the dialog, so it is destroyed first and leaves its parent's child list; in
    // the reverse order the dialog would delete a stack object.
    QComboBox combo(&dialog);
    combo.setStyleSheet("color: red;");
    dialog.fix_dark_mode(&combo);
    QCOMPARE(combo.styleSheet(), QStringLiteral("color: red;"));

    appstatus_glbl().is_dark_mode = true;
    dialog.fix_dark_mode(&combo);
    // The sheet is replaced, not extended: the red set above is gone.
    QCOMPARE(combo.styleSheet(), QStringLiteral("color: white;"));

    // No combo box: absorbed, whatever the debug switch says.
    for (bool debug : {false, true}) {
        CoreDef::DEBUG = debug;
        dialog.fix_dark_mode(nullptr);
    }
    // The switch is static and shared by the tests that follow.
    CoreDef::DEBUG = false;
}

void TestDialogBase::highlightStyle_data()
{
    QTest::addColumn<bool>("group_box");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("highlighted");

    const QString style = "color: blue; font-weight: bold;";
    QTest::newRow("empty sheet") << false << "" << style;
    // A sheet without braces simply gets the highlight appended.
    QTest::newRow("bare declarations") << false << "margin: 1px;" << "margin: 1px;" + style;
    // With a rule present the highlight goes in before the closing brace. The two blanks in the
    // expected text are the sheet's own one and an added one.
    QTest::newRow("one rule") << false << "QLabel { margin: 1px; }"
                              << "QLabel { margin: 1px;  " + style + " }";
    // The selector names the box by object name. Bare declarations on a parent would also style
    // the widgets inside it.
    QTest::newRow("group box") << true << ""
                               << "QGroupBox#box{" + style + "}";
    QTest::newRow("group box with rule") << true << "QGroupBox { margin: 1px; }"
                                         << "QGroupBox { margin: 1px;  QGroupBox#box{" + style + "} }";
}

void TestDialogBase::highlightStyle()
{
    QFETCH(bool, group_box);
    QFETCH(QString, sheet);
    QFETCH(QString, highlighted);

    ZLVDialog dialog(nullptr);
    // QGroupBox and QLabel pointers have no common type for the conditional operator, hence both
    // casts.
    QWidget *widget = group_box ? static_cast<QWidget *>(new QGroupBox(&dialog))
                                : static_cast<QWidget *>(new QLabel(&dialog));
    // Must match the #box selector in the expected sheets.
    widget->setObjectName("box");
    widget->setStyleSheet(sheet);
    dialog.highlight_widget(widget);
    // Compared before any events are handled, so a timed restore cannot have run yet.
    QCOMPARE(widget->styleSheet(), highlighted);
}

void TestDialogBase::highlightRestores()
{
    QWidget window;
    auto *label = new QLabel(&window);
    label->setStyleSheet("QLabel { margin: 1px; }");
    window.show();
    WidgetAnimator animator;
    animator.set_animation_to_widget(label, "border: 1px solid red", 20);
    QVERIFY(label->styleSheet().contains("border: 1px solid red"));
    // The exact original text has to come back, not merely a sheet without the border.
    QTRY_COMPARE(label->styleSheet(), QStringLiteral("QLabel { margin: 1px; }"));

    // Overlapping highlights are independent: the later one saved the earlier one's sheet and,
    // ending last, puts that sheet back.
    animator.set_animation_to_widget(label, "color: red;", 20);
    // This is the margin rule with the red highlight in it, which the green highlight below finds
    // and saves.
    const QString first = label->styleSheet();
    // The longer time, 60 against 20, fixes the order in which the two end.
    animator.set_animation_to_widget(label, "color: green;", 60);
    // The red highlight ends first and writes the plain margin rule, which drops the green as
    // well. When the green one ends, it writes the sheet saved in first, so the label finishes
    // with the red highlight.
    QTRY_COMPARE(label->styleSheet(), QStringLiteral("QLabel { margin: 1px; }"));
    QTRY_COMPARE(label->styleSheet(), first);
}

void TestDialogBase::highlightColourFollowsTheme()
{
    ZLVDialog dialog(nullptr);
    QLabel label(&dialog);
    appstatus_glbl().is_dark_mode = true;
    dialog.highlight_widget(&label, 10);
    QCOMPARE(label.styleSheet(), QStringLiteral("color: orange; font-weight: bold;"));
    // Without this the blue style would be added to the orange one still in the sheet. No events
    // are handled in between, so the first highlight has not been restored.
    label.setStyleSheet(QString());
    appstatus_glbl().is_dark_mode = false;
    dialog.highlight_widget(&label, 10);
    QCOMPARE(label.styleSheet(), QStringLiteral("color: blue; font-weight: bold;"));
}

void TestDialogBase::hiddenWidgetKeepsHighlight()
{
    QWidget window;
    auto *label = new QLabel(&window);
    window.show();
    WidgetAnimator animator;
    animator.highlight_widget(label, 10);
    // Hidden before the highlight's time is up, which is the case under test: the restore leaves a
    // hidden widget's sheet alone.
    label->hide();
    // A highlight of the same length started later ends after this one's restore has run.
    auto *witness = new QLabel(&window);
    // A child added to a window already shown stays hidden until shown itself, and a hidden
    // witness would never lose its highlight.
    witness->show();
    animator.highlight_widget(witness, 10);
    QTRY_COMPARE(witness->styleSheet(), QString());
    QCOMPARE(label->styleSheet(), QStringLiteral("color: blue; font-weight: bold;"));
}

void TestDialogBase::destroyedWidgetIsNotTouched()
{
    WidgetAnimator animator;
    QPointer<QLabel> label = new QLabel;
    // Shown so that the restore is not skipped merely because the widget is hidden.
    label->show();
    animator.highlight_widget(label, 10);
    delete label;
    // Once a later highlight of the same length has ended, the restore would have run; it must
    // not reach the freed widget.
    QLabel witness;
    witness.show();
    animator.highlight_widget(&witness, 10);
    // Getting past this point without a crash is the real check, as the deleted label's time has
    // also run out by then.
    QTRY_COMPARE(witness.styleSheet(), QString());
    QVERIFY(label.isNull());
}

void TestDialogBase::highlightWithoutWidget()
{
    // A widget that is gone is no failure for the caller.
    WidgetAnimator animator;
    // Both entry points are tried, because a restore can find its widget gone just as the start of
    // a highlight can.
    QVERIFY_THROWS_NO_EXCEPTION(animator.highlight_widget(nullptr, 10));
    QVERIFY_THROWS_NO_EXCEPTION(animator.reset_style_sheet(nullptr, "color: red;"));
}

void TestDialogBase::animatorOutlivedByWidget()
{
    // A dialog's animator goes with the dialog; a highlight on a longer-lived widget still ends.
    QWidget window;
    auto *label = new QLabel(&window);
    window.show();
    {
        // The dialog is destroyed at the end of this block before any events are handled, so the
        // restore is still outstanding when its animator goes.
        ZLVDialog dialog(nullptr);
        dialog.highlight_widget(label, 20);
    }
    QTRY_COMPARE(label->styleSheet(), QString());
}

void TestDialogBase::changeFont_data()
{
    QTest::addColumn<FontChange>("change");
    QTest::addColumn<int>("size_delta");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("italic");
    QTest::addColumn<QString>("family");

    QTest::newRow("no options") << FontChange{} << 0 << false << false << "";
    // Both steps apply to the same font: 10 + 3 - 1 gives 12, a delta of 2.
    QTest::newRow("up 3 down 1") << FontChange{.increment_size = 3, .decrement_size = 1} << 2 << false
                                 << false << "";
    // An explicit false for is_bold overrides the weight; leaving the option unset is a different
    // case.
    QTest::newRow("bold flag beats bold weight")
        << FontChange{.is_bold = false, .weight = QFont::Bold} << 0 << false << false << "";
    // QFont counts as bold only above Medium, so the expected true can come only from the is_bold
    // flag.
    QTest::newRow("medium weight then bold") << FontChange{.is_bold = true, .weight = QFont::Medium}
                                             << 0 << true << false << "";
    QTest::newRow("family and italic")
        << FontChange{.family = QString("Courier New"), .is_italic = true} << 0 << false << true
        << "Courier New";
}

void TestDialogBase::changeFont()
{
    QFETCH(FontChange, change);
    QFETCH(int, size_delta);
    QFETCH(bool, bold);
    QFETCH(bool, italic);
    QFETCH(QString, family);

    QLabel label;
    QFont start = label.font();
    // The default font differs between platforms and may be set in pixels, where pointSize() is
    // -1. A fixed 10 gives the delta a known base.
    start.setPointSize(10);
    label.setFont(start);
    // Called on the class: no dialog needed.
    ZLVDialog::change_font_size(&label, change);
    QCOMPARE(label.font().pointSize(), 10 + size_delta);
    QCOMPARE(label.font().bold(), bold);
    QCOMPARE(label.font().italic(), italic);
    // Compared only where the row names a family, since the default one depends on the platform.
    // family() returns the requested name, so the font need not be installed.
    if (!family.isEmpty())
        QCOMPARE(label.font().family(), family);
}

void TestDialogBase::changeFontWithoutWidget()
{
    QVERIFY_THROWS_NO_EXCEPTION(FontHelper::change_font_size(nullptr, {.increment_size = 1}));
}

void TestDialogBase::delayUi()
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Zero and negative waits must simply return.
    DelayUITool::delay_ui(0);
    DelayUITool::delay_ui(-5);
    // A long wait with nothing to handle ends after its last round of events.
    DelayUITool::delay_ui(600);
    // elapsed() counts milliseconds, so the three calls together have to end in under a minute.
    QVERIFY(elapsed.elapsed() < 60000);

    bool fired = false;
    // A zero timer fires only when the event loop next runs, so fired turns true only if delay_ui
    // handles events while it waits.
    QTimer::singleShot(0, this, [&fired] { fired = true; });
    DelayUITool::delay_ui(0.05);
    QVERIFY(fired);
}

// The order in which static objects of different source files are built is not fixed, so no test
// class may count on another having run before it.
ZLV_REGISTER_TEST(TestDialogBase)
#include "tst_dialog_base.moc"
