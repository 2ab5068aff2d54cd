// The sampling panel and the advanced sampling dialog: what they show, what edits reach the
// settings, and when the settings object is replaced.
#include "testclasses.h"

#include "foundation/modalseam.h"
#include "common/commonwidgets_forms.h"
#include "common/commonwidgets_sampling.h"
#include "zelvorantcore/base/number_util.h"
#include "zelvorantcore/sheets/ws.h"

#include <QTest>
#include <QToolTip>

// Drives the sampling panel and the advanced dialog through their controls and checks what reaches
// the shared SamplingSettings and what is shown back; two further tests cover the text and number
// helpers. make_settings gives a known start of 1,000,000 counted rows, so percentages and caps
// have fixed answers. Panel and dialog keep the pointer they are given and write most edits
// straight into it, so tests compare with a copy taken earlier. drive_advanced answers the panel's
// dialog request and must be handed to a ModalScript before the button is clicked.
static SamplingSettingsPtr make_settings(const QString &technique = "Top", qint64 total_rows = 1'000'000)
{
    auto settings = std::make_shared<SamplingSettings>();
    settings->total_rows = total_rows;
    settings->total_rows_exact = true; // counted, so it caps the rows asked for
    settings->sampling_technique = technique;
    // Count and percentage are set independently: 5000 of 1,000,000 is half a percent, not 1.
    // Tests can therefore tell whether a shown count was taken from the settings or recomputed,
    // which would give 10,000.
    settings->sample_size_app = 5000;
    settings->sample_size_app_percentage = 1;
    // No node count means that the node reads all rows; the dialog shows it as "All".
    settings->sample_size_node = std::nullopt;
    settings->engine = ZLVEng::AUTO;
    return settings;
}

// Runs the advanced dialog that the panel opens, lets `edit` change it, and closes it.
static ModalSeam::Handler drive_advanced(std::function<void(AdvancedSettingsDialog *)> edit, bool accept)
{
    // The handler runs after drive_advanced has returned, so it holds copies; references to the
    // parameters would be dangling by then.
    return [edit, accept](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<AdvancedSettingsDialog *>(request.dialog);
        // Any other kind of dialog is turned down without running the edit.
        if (!dialog)
            return ModalSeam::Answer::result(QDialog::Rejected);
        edit(dialog);
        QDialogButtonBox *box = dialog->ui->button_box;
        // Clicking the real button takes the dialog through its own accept or reject path, and
        // result() then returns the code which that path stored.
        box->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        return ModalSeam::Answer::result(dialog->result());
    };
}

// Each test, and each row of a data-driven one, builds its own settings and widgets, so no edit
// carries over to the next.
class TestSampling : public QObject
{
    Q_OBJECT

private slots:
    void groupAndParse_data();
    void groupAndParse();
    void readableNumbers_data();
    void readableNumbers();

    // The panel.
    void panelDefaults();
    void panelShowsGivenSettings();
    void panelTechniqueLookup_data();
    void panelTechniqueLookup();
    void panelUnknownTechnique();
    void panelAllDisablesRows();
    void panelTypedRows_data();
    void panelTypedRows();
    void panelRefusesHugeCount();
    void panelPercentage();
    void panelDescription_data();
    void panelDescription();
    void panelAdvancedCancelled();
    void panelAdvancedAccepted();
    void panelInitializeWithoutSettings();

    // The advanced dialog.
    void dialogShowsSettings();
    void dialogTechniqueIsExact();
    void dialogEngine();
    void dialogTypedAppRows_data();
    void dialogTypedAppRows();
    void dialogNodeRows_data();
    void dialogNodeRows();
    void dialogLabels_data();
    void dialogLabels();
    void dialogCheckBoxOnlyOnRequest();
    void dialogHelp();
};

// The three outcomes are kept apart on purpose: NotACount is text that is no number at all,
// OutOfRange a number that cannot be used. In both cases the count ends as 0.
void TestSampling::groupAndParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parsed"); // RowCountParse
    QTest::addColumn<qint64>("count");

    const int valid = int(SamplingText::RowCountParse::Valid);
    const int none = int(SamplingText::RowCountParse::NotACount);
    const int range = int(SamplingText::RowCountParse::OutOfRange);
    QTest::newRow("plain") << "1234" << valid << qint64(1234);
    // Commas are dropped wherever they stand, so "1,2,3,4" is 1234 and need not be grouped in
    // threes.
    QTest::newRow("odd separators") << "1,2,3,4" << valid << qint64(1234);
    // The upper limit is fifteen nines; the "too many digits" row is exactly one more.
    QTest::newRow("largest") << "999,999,999,999,999" << valid << qint64(999'999'999'999'999);
    // Nineteen characters but the value 42: leading zeros do not count towards the limit.
    QTest::newRow("leading zeros") << "0000000000000000042" << valid << qint64(42);
    QTest::newRow("empty") << "" << none << qint64(0);
    QTest::newRow("only commas") << ",," << none << qint64(0);
    QTest::newRow("minus") << "-5" << none << qint64(0);
    QTest::newRow("letter") << "12a" << none << qint64(0);
    QTest::newRow("blank") << "1 2" << none << qint64(0);
    QTest::newRow("point") << "1.5" << none << qint64(0);
    // These are digits to QChar::isDigit, so a parser built on that call would let them through.
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("\u0661\u0662") << none << qint64(0);
    QTest::newRow("too many digits") << "1000000000000000" << range << qint64(0);
    // Twenty-three digits do not fit into a qint64. The answer must be OutOfRange, not a wrapped
    // value or NotACount.
    QTest::newRow("beyond 64 bits") << "99999999999999999999999" << range << qint64(0);
    // A proper number, yet below the minimum of 1 that the test passes in.
    QTest::newRow("below minimum") << "0" << range << qint64(0);
}

void TestSampling::groupAndParse()
{
    QFETCH(QString, text);
    QFETCH(int, parsed);
    QFETCH(qint64, count);
    qint64 got = 0;
    QCOMPARE(int(SamplingText::parse_row_count(text, 1, &got)), parsed);
    QCOMPARE(got, count);
    // Grouping may add nothing but commas: with them taken out, the plain digits must come back.
    if (parsed == int(SamplingText::RowCountParse::Valid))
        QCOMPARE(SamplingText::group_thousands(got).remove(','), QString::number(got));

    QCOMPARE(SamplingText::group_thousands(0), QStringLiteral("0"));
    QCOMPARE(SamplingText::group_thousands(999), QStringLiteral("999"));
    QCOMPARE(SamplingText::group_thousands(12345), QStringLiteral("12,345"));
    // Groups are counted from the right and the sign stays outside them, so no comma follows the
    // minus.
    QCOMPARE(SamplingText::group_thousands(-1234567), QStringLiteral("-1,234,567"));
}

// Larger numbers are rounded to two leading digits: 1234567 is 12.3 times 100,000 and becomes
// 1,200,000.
void TestSampling::readableNumbers_data()
{
    QTest::addColumn<qint64>("number");
    QTest::addColumn<qint64>("readable");
    QTest::newRow("small stays") << qint64(999) << qint64(999);
    QTest::newRow("two digits kept") << qint64(1234567) << qint64(1200000);
    // 12.5 times 100,000 goes up to 13 times 100,000.
    QTest::newRow("half rounds up") << qint64(1250000) << qint64(1300000);
    // 99.999 times 1,000 rounds to 100 times 1,000, so the result has one digit more than the
    // input.
    QTest::newRow("carry into a new digit") << qint64(99999) << qint64(100000);
    QTest::newRow("negative") << qint64(-45678) << qint64(-46000);
    // Rounding down to 92 followed by seventeen zeros keeps the result within a qint64.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << qint64(9'200'000'000'000'000'000);
}

void TestSampling::readableNumbers()
{
    QFETCH(qint64, number);
    QFETCH(qint64, readable);
    QCOMPARE(NumberUtil::round_number_to_readable_number(number), readable);
}

// With the settings argument left out the panel makes its own. That differs from passing nullptr,
// which leaves it without any; see panelInitializeWithoutSettings.
void TestSampling::panelDefaults()
{
    QWidget owner;
    SamplingSettingsWidget panel(&owner);
    QVERIFY(panel.isHidden());
    const SamplingSettingsPtr settings = panel.get_selected_sampling_settings();
    QVERIFY(settings);
    QCOMPARE(panel.ui->sampling_technique_combobox->count(), 4);
    QCOMPARE(panel.ui->sampling_technique_combobox->currentText(), settings->sampling_technique);
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(),
             SamplingText::group_thousands(*settings->sample_size_app));
    QCOMPARE(panel.ui->read_percentage_app_spin_box->value(), settings->sample_size_app_percentage);
    // The item data holds an upper-case spelling next to the visible "Random".
    QCOMPARE(panel.ui->sampling_technique_combobox->itemData(2).toString(), QStringLiteral("RANDOM"));
}

void TestSampling::panelShowsGivenSettings()
{
    QWidget owner;
    auto settings = make_settings("Top");
    settings->sample_size_app = std::nullopt;
    SamplingSettingsWidget panel(&owner, settings);
    QVERIFY(panel.isHidden());
    // Compares pointers: the panel holds the caller's object, so edits reach it directly.
    QCOMPARE(panel.get_selected_sampling_settings(), settings);
    // No client count: the panel's own default stays shown.
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), QStringLiteral("10,000"));

    auto counted = make_settings("Top");
    counted->sample_size_app = 12345;
    panel.initialize(counted);
    // initialize with settings reveals the panel; handing settings to the constructor does not.
    QVERIFY(!panel.isHidden());
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), QStringLiteral("12,345"));
    // A later set without a count keeps the count shown.
    panel.initialize(settings);
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), QStringLiteral("12,345"));
}

void TestSampling::panelTechniqueLookup_data()
{
    QTest::addColumn<QString>("technique");
    QTest::newRow("lower") << "random";
    QTest::newRow("title") << "Random";
    QTest::newRow("upper") << "RANDOM";
}

// The lookup ignores case, and the combo's spelling is written back: settings holding "random"
// hold "Random" afterwards.
void TestSampling::panelTechniqueLookup()
{
    QFETCH(QString, technique);
    QWidget owner;
    SamplingSettingsWidget panel(&owner);
    auto settings = make_settings(technique);
    panel.initialize(settings);
    QCOMPARE(panel.ui->sampling_technique_combobox->currentText(), QStringLiteral("Random"));
    QCOMPARE(settings->sampling_technique, QStringLiteral("Random"));
    QVERIFY(panel.ui->read_rows_app_line_edit->isEnabled());
}

// An unknown name falls back to the item that is current in the combo. In a new panel that is
// "All", which also brings 100 percent and a disabled row field.
void TestSampling::panelUnknownTechnique()
{
    QWidget owner;
    auto unknown = make_settings("Stratified");
    SamplingSettingsWidget panel(&owner, unknown);
    QCOMPARE(panel.ui->sampling_technique_combobox->currentText(), QStringLiteral("All"));
    QCOMPARE(unknown->sampling_technique, QStringLiteral("All"));
    QVERIFY(!panel.ui->read_rows_app_line_edit->isEnabled());
    QCOMPARE(panel.ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(unknown->sample_size_app_percentage, 100);

    // With "Bottom" current, "Cluster" turns into "Bottom", so the fallback is not a fixed "All".
    panel.initialize(make_settings("Bottom"));
    auto later = make_settings("Cluster");
    panel.initialize(later);
    QCOMPARE(panel.ui->sampling_technique_combobox->currentText(), QStringLiteral("Bottom"));
    QCOMPARE(later->sampling_technique, QStringLiteral("Bottom"));
}

void TestSampling::panelAllDisablesRows()
{
    QWidget owner;
    auto settings = make_settings("Top");
    SamplingSettingsWidget panel(&owner, settings);
    QComboBox *technique = panel.ui->sampling_technique_combobox;
    technique->setCurrentText("All");
    QVERIFY(!panel.ui->read_rows_app_line_edit->isEnabled());
    QCOMPARE(settings->sampling_technique, QStringLiteral("All"));
    QCOMPARE(settings->sample_size_app_percentage, 100);
    // "All" fills in the total as the count, here 1,000,000, in place of the earlier 5000.
    QCOMPARE(*settings->sample_size_app, settings->total_rows);
    for (const QString other : {"Top", "Random", "Bottom"}) {
        technique->setCurrentText(other);
        QVERIFY(panel.ui->read_rows_app_line_edit->isEnabled());
        QCOMPARE(settings->sampling_technique, other);
    }
    // The percentage stays usable for every technique.
    QVERIFY(panel.ui->read_percentage_app_spin_box->isEnabled());
}

// dialogTypedAppRows uses this table too, so a row added here has to hold for the panel and for
// the dialog.
void TestSampling::panelTypedRows_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("rows"); // -1: nothing changes
    QTest::addColumn<QString>("shown");

    QTest::newRow("separators anywhere") << "1,2,3,4" << qint64(1234) << "1,234";
    QTest::newRow("plain") << "250000" << qint64(250000) << "250,000";
    // Capped at the total of 1,000,000, which make_settings marks as counted.
    QTest::newRow("more than the data") << "5000000" << qint64(1000000) << "1,000,000";
    QTest::newRow("empty") << "" << qint64(-1) << "";
    QTest::newRow("minus") << "-10" << qint64(-1) << "-10";
    QTest::newRow("letter") << "10k" << qint64(-1) << "10k";
    QTest::newRow("blank") << "10 000" << qint64(-1) << "10 000";
    QTest::newRow("point") << "10.5" << qint64(-1) << "10.5";
}

void TestSampling::panelTypedRows()
{
    QFETCH(QString, typed);
    QFETCH(qint64, rows);
    QFETCH(QString, shown);

    QWidget owner;
    auto settings = make_settings("Top");
    SamplingSettingsWidget panel(&owner, settings);
    // A copy of the values, taken after the panel is built, since building can already adjust the
    // settings.
    const SamplingSettings before = *settings;
    // setText emits textChanged, so it acts like typing. For a usable count the field then
    // rewrites its own text, as in 250000 to 250,000.
    panel.ui->read_rows_app_line_edit->setText(typed);
    if (rows < 0) {
        QVERIFY(*settings == before);
    } else {
        QCOMPARE(*settings->sample_size_app, rows);
        // Asks that the spin box and the settings agree, without fixing how the percentage is
        // rounded.
        QCOMPARE(panel.ui->read_percentage_app_spin_box->value(), settings->sample_size_app_percentage);
    }
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), shown);
}

void TestSampling::panelRefusesHugeCount()
{
    QWidget owner;
    owner.show();
    // A total of 0 sets no cap: 123 is accepted further down although it is more than the total.
    auto settings = make_settings("Top", 0);
    SamplingSettingsWidget panel(&owner, settings);
    panel.display();
    const SamplingSettings before = *settings;
    QLineEdit *edit = panel.ui->read_rows_app_line_edit;
    // One value too large for 64 bits, one below the minimum and one just above the maximum. In
    // all three cases the text stays as typed, so it can be corrected.
    for (const QString typed : {"99999999999999999999999", "0", "1000000000000000"}) {
        edit->setText(typed);
        QVERIFY2(*settings == before, qPrintable(typed));
        QCOMPARE(edit->text(), typed);
        QVERIFY(edit->toolTip().startsWith("Enter a row count from 1 to 999,999,999,999,999"));
        QVERIFY(edit->styleSheet().contains("border: 1px solid red"));
    }
    // Repeated refusals frame the field once, and the frame goes again.
    QCOMPARE(edit->styleSheet().count("border"), 1);
    edit->setText("123");
    QCOMPARE(*settings->sample_size_app, qint64(123));
    QCOMPARE(edit->toolTip(), QString());
}

void TestSampling::panelPercentage()
{
    QWidget owner;
    auto settings = make_settings("Top");
    SamplingSettingsWidget panel(&owner, settings);
    // 25 percent of 1,000,000 is 250,000. The new count is also written to the row field, and that
    // must not push the percentage away from 25.
    panel.ui->read_percentage_app_spin_box->setValue(25);
    QCOMPARE(settings->sample_size_app_percentage, 25);
    QCOMPARE(*settings->sample_size_app, qint64(250000));
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), QStringLiteral("250,000"));
}

// The node part appears when both counts exist and the node's is the larger; the engine part
// appears when an engine other than AUTO is set. With neither the text is empty.
void TestSampling::panelDescription_data()
{
    QTest::addColumn<std::optional<qint64>>("app");
    QTest::addColumn<std::optional<qint64>>("node");
    QTest::addColumn<std::optional<ZLVEng>>("engine");
    QTest::addColumn<QString>("description");

    using Rows = std::optional<qint64>;
    using Eng = std::optional<ZLVEng>;
    // 500 is more than 100 and DASK is not AUTO, so both parts appear, joined by a comma.
    QTest::newRow("node above app, engine")
        << Rows(100) << Rows(500) << Eng(ZLVEng::DASK) << "{ Read Rows in Node: 500, Engine : DASK }";
    QTest::newRow("node equal to app") << Rows(100) << Rows(100) << Eng(ZLVEng::AUTO) << "";
    QTest::newRow("node below app") << Rows(1000) << Rows(100) << Eng() << "";
    QTest::newRow("no node count") << Rows(100) << Rows() << Eng(ZLVEng::AUTO) << "";
    // Without an app count there is nothing to compare with, so even 500000 is not mentioned.
    QTest::newRow("no app count") << Rows() << Rows(500000) << Eng(ZLVEng::AUTO) << "";
    // The description prints plain digits, unlike the input fields, which group them.
    QTest::newRow("big node count without separators")
        << Rows(100) << Rows(123456) << Eng(ZLVEng::AUTO) << "{ Read Rows in Node: 123456 }";
    QTest::newRow("engine only") << Rows(100) << Rows() << Eng(ZLVEng::RAPIDS_DASK)
                                 << "{ Engine : RAPIDS_DASK }";
}

void TestSampling::panelDescription()
{
    QFETCH(std::optional<qint64>, app);
    QFETCH(std::optional<qint64>, node);
    QFETCH(std::optional<ZLVEng>, engine);
    QFETCH(QString, description);

    QWidget owner;
    auto settings = make_settings("Top");
    settings->sample_size_app = app;
    settings->sample_size_node = node;
    settings->engine = engine;
    SamplingSettingsWidget panel(&owner, settings);
    QCOMPARE(panel.ui->selected_advanced_settings_description_label->text(), description);
}

void TestSampling::panelAdvancedCancelled()
{
    QWidget owner;
    auto settings = make_settings("Top");
    SamplingSettingsWidget panel(&owner, settings);
    const SamplingSettings before = *settings;
    ModalScript script;
    // The answer is set before the click, because the click does not return until the dialog has
    // been dealt with.
    script.answer(drive_advanced([](AdvancedSettingsDialog *dialog) {
        dialog->ui->sampling_technique_combobox->setCurrentText("Bottom");
        dialog->ui->read_rows_app_line_edit->setText("777");
        dialog->ui->run_steps_only_on_cloud_checkbox->setChecked(true);
    }, false));
    panel.ui->advanced_settings_push_button->click();
    // Shows that the dialog really opened; without this the checks below would pass on a button
    // that does nothing.
    QCOMPARE(script.count(), 1);
    QCOMPARE(panel.get_selected_sampling_settings(), settings);
    // The dialog writes edits into the object it holds, so the panel has to give it a copy.
    // Otherwise the 777 would be in these settings despite Cancel.
    QVERIFY(*settings == before);
    QCOMPARE(panel.ui->sampling_technique_combobox->currentText(), QStringLiteral("Top"));
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), QStringLiteral("5,000"));
}

void TestSampling::panelAdvancedAccepted()
{
    QWidget owner;
    auto settings = make_settings("Top");
    SamplingSettingsWidget panel(&owner, settings);
    const SamplingSettings before = *settings;
    ModalScript script;
    script.answer(drive_advanced([](AdvancedSettingsDialog *dialog) {
        dialog->ui->sampling_technique_combobox->setCurrentText("Random");
        dialog->ui->read_rows_app_line_edit->setText("20,000");
        dialog->ui->read_rows_node_combo->setCurrentText("300000");
        dialog->ui->engine_combo_box->setCurrentText("Spark");
        dialog->ui->run_steps_only_on_cloud_checkbox->setChecked(true);
    }, true));
    panel.ui->advanced_settings_push_button->click();

    const SamplingSettingsPtr chosen = panel.get_selected_sampling_settings();
    // Accepting replaces the panel's object and leaves the old one as it was. Code that kept the
    // earlier pointer sees no change and has to ask the panel again.
    QVERIFY(chosen != settings);
    QVERIFY(*settings == before);
    QCOMPARE(chosen->sampling_technique, QStringLiteral("Random"));
    QCOMPARE(*chosen->sample_size_app, qint64(20000));
    QCOMPARE(*chosen->sample_size_node, qint64(300000));
    QCOMPARE(*chosen->engine, ZLVEng::SPARK);
    QVERIFY(chosen->run_steps_only_on_cloud);
    // A value the dialog does not edit is carried over into the new object.
    QCOMPARE(chosen->total_rows, settings->total_rows);
    QCOMPARE(panel.ui->sampling_technique_combobox->currentText(), QStringLiteral("Random"));
    QCOMPARE(panel.ui->read_rows_app_line_edit->text(), QStringLiteral("20,000"));
    // 300000 is more than the app's 20,000 and the engine is not AUTO, so both parts are listed.
    QCOMPARE(panel.ui->selected_advanced_settings_description_label->text(),
             QStringLiteral("{ Read Rows in Node: 300000, Engine : SPARK }"));

    // Round trip: the chosen settings open the dialog showing exactly what was chosen.
    AdvancedSettingsDialog again(nullptr, std::make_shared<SamplingSettings>(*chosen));
    QCOMPARE(again.ui->sampling_technique_combobox->currentText(), QStringLiteral("Random"));
    QCOMPARE(again.ui->read_rows_app_line_edit->text(), QStringLiteral("20,000"));
    QCOMPARE(again.ui->read_rows_node_combo->currentText(), QStringLiteral("300,000"));
    QCOMPARE(again.ui->engine_combo_box->currentText(), QStringLiteral("Spark"));
    QVERIFY(again.ui->run_steps_only_on_cloud_checkbox->isChecked());
    QVERIFY(*again.selected_sampling_settings() == *chosen);
}

void TestSampling::panelInitializeWithoutSettings()
{
    QWidget owner;
    owner.show();
    auto settings = make_settings("Top");
    SamplingSettingsWidget panel(&owner, settings);
    // A null argument changes neither visibility nor settings: a hidden panel stays hidden here,
    // and a displayed one stays visible below.
    panel.initialize(nullptr);
    QVERIFY(panel.isHidden());
    panel.display();
    panel.initialize(nullptr);
    QVERIFY(panel.isVisible());
    QCOMPARE(panel.get_selected_sampling_settings(), settings);

    // Built without settings: nothing to edit, nothing breaks, until initialize gives some.
    SamplingSettingsWidget empty(&owner, nullptr);
    QVERIFY(empty.isHidden());
    QVERIFY(!empty.get_selected_sampling_settings());
    // The row field, the spin box and the button are each worked while there are no settings;
    // their handlers have to cope with the null pointer.
    empty.ui->read_rows_app_line_edit->setText("123");
    empty.ui->read_percentage_app_spin_box->setValue(50);
    // No ModalScript is set up to answer a dialog here, so the click is expected to open none.
    empty.ui->advanced_settings_push_button->click();
    empty.initialize(settings);
    QVERIFY(!empty.isHidden());
}

void TestSampling::dialogShowsSettings()
{
    auto settings = make_settings("All");
    settings->sample_size_app = std::nullopt;
    settings->sample_size_node = std::nullopt;
    AdvancedSettingsDialog dialog(nullptr, settings);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Advanced Sampling Dialog"));
    // No count is given, so the form's own starting text stays. "All" is not re-applied during
    // construction either, which would have shown the total of 1,000,000.
    QCOMPARE(dialog.ui->read_rows_app_line_edit->text(), QStringLiteral("100,000"));
    QCOMPARE(dialog.ui->read_rows_node_combo->currentText(), QStringLiteral("All"));
    QCOMPARE(dialog.ui->sampling_technique_combobox->count(), 4);
    QCOMPARE(dialog.ui->engine_combo_box->count(), 6);
    QCOMPARE(dialog.ui->engine_combo_box->itemText(4), QStringLiteral("RAPIDS+DASK"));
    // The list offers one entry; counts such as 40,000 are typed into the editable field.
    QCOMPARE(dialog.ui->read_rows_node_combo->count(), 1);
    // The same object, not a copy: the dialog edits what it was given.
    QCOMPARE(dialog.selected_sampling_settings(), settings);

    // Building on "Bottom" moves the technique combo and tells the settings once.
    auto bottom = make_settings("Bottom");
    AdvancedSettingsDialog on_bottom(nullptr, bottom);
    QCOMPARE(on_bottom.ui->sampling_technique_combobox->currentText(), QStringLiteral("Bottom"));
    QCOMPARE(bottom->sampling_technique, QStringLiteral("Bottom"));
    // The 5,000 comes from the settings. Working it out from the 1 percent would have given
    // 10,000.
    QCOMPARE(on_bottom.ui->read_rows_app_line_edit->text(), QStringLiteral("5,000"));
    QCOMPARE(on_bottom.ui->read_percentage_app_spin_box->value(), 1);
}

// Unlike the panel, the dialog matches case as well. "top" finds no item, so the combo stays on
// "All" and the settings keep "top" until an item is picked.
void TestSampling::dialogTechniqueIsExact()
{
    auto settings = make_settings("top");
    AdvancedSettingsDialog dialog(nullptr, settings);
    QCOMPARE(dialog.ui->sampling_technique_combobox->currentText(), QStringLiteral("All"));
    QCOMPARE(settings->sampling_technique, QStringLiteral("top"));
    // Picking an item re-applies: "All" reads every row.
    dialog.ui->sampling_technique_combobox->setCurrentText("Random");
    QCOMPARE(settings->sampling_technique, QStringLiteral("Random"));
    dialog.ui->sampling_technique_combobox->setCurrentText("All");
    QCOMPARE(settings->sample_size_app_percentage, 100);
    // All of the 1,000,000 rows, in place of the 5000 from make_settings.
    QCOMPARE(dialog.ui->read_rows_app_line_edit->text(), QStringLiteral("1,000,000"));
    // Every control stays usable for every technique.
    QVERIFY(dialog.ui->read_rows_app_line_edit->isEnabled());
}

void TestSampling::dialogEngine()
{
    auto settings = make_settings("Top");
    settings->engine = std::nullopt;
    AdvancedSettingsDialog dialog(nullptr, settings);
    QCOMPARE(dialog.ui->engine_combo_box->currentText(), QStringLiteral("Auto"));
    // A missing engine is shown as "Auto" but not stored; the settings stay without one until the
    // user picks.
    QVERIFY(!settings->engine);
    // The visible text has a plus sign where the enum has an underscore, so the choice is mapped
    // and not taken by name.
    dialog.ui->engine_combo_box->setCurrentText("RAPIDS+DASK");
    QCOMPARE(*settings->engine, ZLVEng::RAPIDS_DASK);

    auto dask = make_settings("Top");
    dask->engine = ZLVEng::DASK;
    AdvancedSettingsDialog on_dask(nullptr, dask);
    QCOMPARE(on_dask.ui->engine_combo_box->currentText(), QStringLiteral("DASK"));
    QCOMPARE(*dask->engine, ZLVEng::DASK);
}

void TestSampling::dialogTypedAppRows_data()
{
    // Called directly, it adds its columns and rows to the table of the test now running.
    panelTypedRows_data();
}

void TestSampling::dialogTypedAppRows()
{
    QFETCH(QString, typed);
    QFETCH(qint64, rows);
    QFETCH(QString, shown);

    auto settings = make_settings("Top");
    AdvancedSettingsDialog dialog(nullptr, settings);
    // Taken after the dialog is built, so that only the effect of the typed text is compared.
    const SamplingSettings before = *settings;
    dialog.ui->read_rows_app_line_edit->setText(typed);
    if (rows < 0)
        QVERIFY(*settings == before);
    else
        QCOMPARE(*settings->sample_size_app, rows);
    QCOMPARE(dialog.ui->read_rows_app_line_edit->text(), shown);
}

// Here a missing count is an answer of its own: the node reads everything.
void TestSampling::dialogNodeRows_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<std::optional<qint64>>("node");
    QTest::addColumn<QString>("shown");

    using Rows = std::optional<qint64>;
    QTest::newRow("count") << "10,000" << Rows(10000) << "10,000";
    QTest::newRow("plain count") << "250000" << Rows(250000) << "250,000";
    QTest::newRow("all") << "All" << Rows() << "All";
    // Text that is no count clears the node count, whereas in the app field it changes nothing.
    QTest::newRow("letters mean all") << "lots" << Rows() << "lots";
    // Equal to the total, so it is stored as no count, and the text is left ungrouped, unlike
    // 250000 above.
    QTest::newRow("total rows mean all") << "1000000" << Rows() << "1000000";
    // Out of range and therefore not read as "all": the 40000 set before stays.
    QTest::newRow("too big is refused") << "99999999999999999999" << Rows(40000) << "99999999999999999999";
}

void TestSampling::dialogNodeRows()
{
    QFETCH(QString, typed);
    QFETCH(std::optional<qint64>, node);
    QFETCH(QString, shown);

    auto settings = make_settings("Top");
    // A starting count lets the three outcomes be told apart: replaced by a new count, cleared, or
    // kept.
    settings->sample_size_node = 40000;
    AdvancedSettingsDialog dialog(nullptr, settings);
    QCOMPARE(dialog.ui->read_rows_node_combo->currentText(), QStringLiteral("40,000"));
    dialog.ui->read_rows_node_combo->setCurrentText(typed);
    QCOMPARE(settings->sample_size_node, node);
    QCOMPARE(dialog.ui->read_rows_node_combo->currentText(), shown);
}

// A tilde marks a rounded estimate; a counted total is printed in full. Sizes step by 1024.
void TestSampling::dialogLabels_data()
{
    QTest::addColumn<qint64>("total_rows");
    QTest::addColumn<std::optional<qint64>>("bytes");
    QTest::addColumn<QString>("rows_text");
    QTest::addColumn<QString>("size_text");
    QTest::addColumn<bool>("exact");

    using Bytes = std::optional<qint64>;
    // 1234567 rounds to 1,200,000, and 245366784 bytes are exactly 234 times 1024 times 1024.
    QTest::newRow("estimate") << qint64(1234567) << Bytes(245366784) << "~1,200,000" << "234 MB" << false;
    QTest::newRow("small") << qint64(999) << Bytes(512) << "~999" << "512 bytes" << false;
    QTest::newRow("no size") << qint64(5000) << Bytes() << "~5,000" << "" << false;
    // A size of 0 is shown as blank, the same as a missing one.
    QTest::newRow("zero size") << qint64(0) << Bytes(0) << "~0" << "" << false;
    // Every row was read: the count is shown as counted.
    QTest::newRow("counted") << qint64(30034944) << Bytes(1073741824) << "30,034,944" << "1 GB" << true;
    // A total of 0 keeps its tilde even when it is marked as counted.
    QTest::newRow("counted, none") << qint64(0) << Bytes(0) << "~0" << "" << true;
}

void TestSampling::dialogLabels()
{
    QFETCH(qint64, total_rows);
    QFETCH(std::optional<qint64>, bytes);
    QFETCH(QString, rows_text);
    QFETCH(QString, size_text);
    QFETCH(bool, exact);

    auto settings = make_settings("Top", total_rows);
    settings->total_rows_exact = exact;
    settings->total_size_in_bytes = bytes;
    AdvancedSettingsDialog dialog(nullptr, settings);
    // The labels take the same markup as the form's placeholder texts, and a blank size still gets
    // the wrapper around it.
    const QString head = "<html><head/><body><p><span style=\" font-weight:600;\">";
    const QString tail = "</span></p></body></html>";
    QCOMPARE(dialog.ui->estimated_total_rows_label->text(), head + rows_text + tail);
    QCOMPARE(dialog.ui->file_size_label->text(), head + size_text + tail);
}

void TestSampling::dialogCheckBoxOnlyOnRequest()
{
    auto settings = make_settings("Top");
    AdvancedSettingsDialog dialog(nullptr, settings);
    QVERIFY(!dialog.ui->run_steps_only_on_cloud_checkbox->isChecked());
    dialog.ui->run_steps_only_on_cloud_checkbox->setChecked(true);
    // This has to be asked before the next line. The box is not stored when toggled; it is read
    // when the settings are requested, and that request returns this same object.
    QVERIFY(!settings->run_steps_only_on_cloud);
    QVERIFY(dialog.selected_sampling_settings()->run_steps_only_on_cloud);

    settings->run_steps_only_on_cloud = true;
    AdvancedSettingsDialog checked(nullptr, settings);
    QVERIFY(checked.ui->run_steps_only_on_cloud_checkbox->isChecked());
}

void TestSampling::dialogHelp()
{
    AdvancedSettingsDialog dialog(nullptr, make_settings());
    ModalScript script;
    dialog.ui->run_steps_only_on_cloud_help_button->click();
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, QStringLiteral("Help"));
    // Compared with the button's tool tip, so the box and the tip have to carry the same wording.
    QCOMPARE(script.last().text, dialog.ui->run_steps_only_on_cloud_help_button->toolTip());
}

ZLV_REGISTER_TEST(TestSampling)
#include "tst_sampling.moc"
