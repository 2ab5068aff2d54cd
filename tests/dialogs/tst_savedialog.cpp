// The save dialog: what each mode shows and what the page reads back after OK.

#include "dialogs/dialogexplorer.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/savedialog.h"

#include "foundation/modalseam.h"

#include "zelvorantcore/base/core_def.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {

// Gives null when conf is null or holds another kind of connection. Tests that dereference the
// result directly rely on the page having a local file destination at that point; the others check
// it first.
std::shared_ptr<LocalFileConnConf> as_local(const ConnConfPtr &conf)
{
    return std::dynamic_pointer_cast<LocalFileConnConf>(conf);
}

// A worker page needs a manager only for its Cloud Worker's region; none of these browse.
std::unique_ptr<SaveDialog> make_dialog(SaveMode mode, bool local = true, qint64 rows = 100,
                                        const QString &name = QStringLiteral("sales"))
{
    // The constructor takes the arguments in another order than this helper: the local flag and
    // the page name come before the mode and the row count.
    return std::make_unique<SaveDialog>(nullptr, local, name, mode, rows, nullptr);
}

// Builds the path a save proposes for a file name: with the home folder /home/u, "sales.zlv" gives
// /home/u/zelvorant/sales.zlv. The suffix is part of the name passed in, nothing is added here.
QString default_path(const QString &name)
{
    // Tests compare this with the text of the path edit as a plain string, so the separators must
    // be the platform's own; QDir itself joins with forward slashes.
    return QDir::toNativeSeparators(QDir(QDir::homePath()).filePath(QStringLiteral("zelvorant/") + name));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name. The dialogs are built but not shown: tests set widgets through ui, click
// buttons, and read the result from output_conn_conf(). Boxes that a click would open are answered
// by a ModalScript in scope.
class TstSaveDialog : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and before each data row. It deletes the folder that QDir::homePath()
    // names with everything in it and creates it empty, so a sales.zlv left by one test cannot
    // raise a replace question in the next.
    void init() { QDir(QDir::homePath()).removeRecursively(); QDir().mkpath(QDir::homePath()); }

    void modes_data()
    {
        // The mode travels as a plain int and is cast to SaveMode in modes(), so the numbers 0 to
        // 3 depend on the order of the enumerators.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("local");
        // Qt Test rejects a value whose type differs from its column, which is why the rows below
        // wrap their counts in qint64().
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("combo");
        QTest::addColumn<bool>("path_shown");
        // In each row this is the opposite of path_shown: the output is shown either as an
        // editable path or as a summary label.
        QTest::addColumn<bool>("summary_shown");
        QTest::addColumn<bool>("input_shown");
        QTest::addColumn<bool>("advanced_on");
        QTest::addColumn<QString>("rows_text");
        // Tells whether the dialog proposes a destination by itself. The save rows have one, the
        // export and apply rows start without.
        QTest::addColumn<bool>("has_default");
        // This row and the next sit on both sides of the limit. With 50000 rows all of them fit
        // and the advanced options stay closed.
        QTest::newRow("save local 50000") << 0 << true << qint64(50000) << "Save Worksheet" << "Save Worksheet" << true
                                          << false << false << false << "50000" << true;
        // One row more than fits: the row count is cut to 50000 and the advanced options open by
        // themselves, so the user sees that not all rows are included.
        QTest::newRow("save local 50001") << 0 << true << qint64(50001) << "Save Worksheet" << "Save Worksheet" << true
                                          << false << false << true << "50000" << true;
        // A save from a worker page still goes to a local path, so the path edit and the default
        // are there although local is false.
        QTest::newRow("save as worker") << 1 << false << qint64(800) << "Save Worksheet" << "Save Worksheet As"
                                        << true << false << false << false << "800" << true;
        QTest::newRow("export local") << 2 << true << qint64(800) << "Export Data" << "Export Data" << true << false
                                      << false << false << "800" << false;
        // The advanced options count as on because of the 50001 rows, yet their frame stays
        // hidden, since an export has no included data to set.
        QTest::newRow("export worker 50001") << 2 << false << qint64(50001) << "Export Data" << "Export Data" << false
                                             << true << false << true << "50000" << false;
        // Among these rows, applying steps is the one that also needs an input, hence the visible
        // browse button for it.
        QTest::newRow("apply worker") << 3 << false << qint64(10) << "Apply Steps"
                                      << "Apply Steps to another Data Source" << false << true << true << false << "10"
                                      << false;
    }
    // Checks the state right after construction, with no click or edit in between, so each
    // expected value comes from the constructor's arguments alone.
    void modes()
    {
        QFETCH(int, mode);
        QFETCH(bool, local);
        QFETCH(qint64, rows);
        QFETCH(QString, title);
        QFETCH(QString, combo);
        QFETCH(bool, path_shown);
        QFETCH(bool, summary_shown);
        QFETCH(bool, input_shown);
        QFETCH(bool, advanced_on);
        QFETCH(QString, rows_text);
        QFETCH(bool, has_default);
        auto dialog = make_dialog(SaveMode(mode), local, rows);
        // Modes 0 and 1 write a worksheet, 2 and 3 do not. The advanced button, the included data
        // frame and save_mode all follow this one flag.
        const bool saving = mode < 2;
        QCOMPARE(dialog->windowTitle(), title);
        QCOMPARE(dialog->ui->operation_combo->currentText(), combo);
        QCOMPARE(dialog->ui->operation_combo->count(), 4);
        // isHidden() is used because the dialog is never shown: isVisible() would be false for
        // each child, while isHidden() still tells which widgets were hidden on purpose.
        QCOMPARE(!dialog->ui->output_conn_edit->isHidden(), path_shown);
        QCOMPARE(!dialog->ui->output_conn_summary_label->isHidden(), summary_shown);
        QCOMPARE(!dialog->ui->input_conn_browse_button->isHidden(), input_shown);
        QCOMPARE(!dialog->ui->advanced_button->isHidden(), saving);
        QCOMPARE(dialog->advanced_options_on(), advanced_on);
        // Both conditions count. For "export worker 50001" advanced_on is true and saving is
        // false, so the frame must be hidden.
        QCOMPARE(!dialog->ui->include_data_frame->isHidden(), saving && advanced_on);
        QCOMPARE(dialog->ui->include_data_rows_edit->text(), rows_text);
        QCOMPARE(dialog->save_mode, saving);
        QCOMPARE(dialog->ui->output_conn_edit->text(), has_default ? default_path("sales.zlv") : QString());
        QCOMPARE(bool(dialog->output_conn_conf()), has_default);
        // The folder for worksheets is created while a save dialog is built, not at OK. As init()
        // emptied the home folder, its presence here can come from this dialog alone.
        QCOMPARE(QDir(QDir::homePath()).exists("zelvorant"), has_default);
    }

    void page_named_after_a_worksheet_file_keeps_one_suffix()
    {
        auto dialog = make_dialog(SaveMode::SAVE, true, 10, "sales.zlv");
        // The page name already ends in .zlv, so the proposal must be sales.zlv and not
        // sales.zlv.zlv.
        QCOMPARE(dialog->ui->output_conn_edit->text(), default_path("sales.zlv"));
    }

    // A destination given for one operation is never used by another.
    void change_of_operation_drops_the_destination()
    {
        auto dialog = make_dialog(SaveMode::SAVE, true, 10);
        // A default must exist before the change, otherwise the null checks below would prove
        // nothing.
        QVERIFY(dialog->output_conn_conf());
        dialog->ui->operation_combo->setCurrentText("Export Data");
        QVERIFY(!dialog->output_conn_conf());
        // Going back to the first operation does not bring its default back: both the destination
        // and the path text stay empty until the user gives a new one.
        dialog->ui->operation_combo->setCurrentText("Save Worksheet");
        QVERIFY(!dialog->output_conn_conf());
        QVERIFY(dialog->ui->output_conn_edit->text().isEmpty());
    }

    // Follows one dialog from a worksheet save to an export. The sampling method and sample size
    // belong to the included rows, so they must be gone from the conf once the output is a data
    // file.
    void included_rows_go_only_into_worksheet_saves()
    {
        // 60000 rows are more than the 50000 that are included, so the saved conf carries the cut
        // number.
        auto dialog = make_dialog(SaveMode::SAVE, true, 60000);
        auto saved = as_local(dialog->output_conn_conf());
        QVERIFY(saved);
        QCOMPARE(saved->sampling_method, QString("Top"));
        QCOMPARE(saved->sample_size_app, std::optional<qint64>(50000));
        ModalScript script;
        // The answer has to be queued before the click, because click() runs the whole choice,
        // with the chooser, before it returns.
        script.answer(ModalSeam::Answer::ok(QDir::home().filePath("out.csv")));
        dialog->ui->output_conn_browse_button->click();
        // The .csv extension of the chosen file turned the save into an export; nobody touched the
        // combo.
        QCOMPARE(dialog->ui->operation_combo->currentText(), QString("Export Data"));
        QVERIFY(dialog->export_data_mode);
        auto exported = as_local(dialog->output_conn_conf());
        QVERIFY(exported);
        QCOMPARE(exported->file_path, QDir::home().filePath("out.csv"));
        QVERIFY(exported->sampling_method.isEmpty());
        QVERIFY(!exported->sample_size_app);
        QCOMPARE(dialog->ui->output_conn_summary_label->text(), QDir::home().filePath("out.csv"));
    }

    // The extension is compared without regard to case: Book.ZLV keeps the dialog in save mode,
    // and the path is handed on as chosen, not rewritten to .zlv.
    void worksheet_file_kept_whatever_the_letter_case()
    {
        auto dialog = make_dialog(SaveMode::SAVE_AS, true, 10);
        ModalScript script;
        const QString path = QDir::home().filePath("Book.ZLV");
        script.answer(ModalSeam::Answer::ok(path));
        dialog->ui->output_conn_browse_button->click();
        QVERIFY(dialog->save_mode);
        QCOMPARE(as_local(dialog->output_conn_conf())->file_path, path);
        QCOMPARE(script.last().kind, ModalSeam::Kind::SaveFileName);
    }

    // The file chooser offers what a save or the local export writes, and takes nothing else.
    void file_chooser_takes_what_is_written_data()
    {
        QTest::addColumn<QString>("name");
        // The operation the combo must show after the choice. It starts as "Save Worksheet", so in
        // the two refused rows this means unchanged.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("taken");
        QTest::newRow("worksheet") << "book.zlv" << "Save Worksheet" << true;
        QTest::newRow("csv") << "out.csv" << "Export Data" << true;
        QTest::newRow("parquet") << "out.parquet" << "Export Data" << true;
        QTest::newRow("parquet in capitals") << "OUT.PARQUET" << "Export Data" << true;
        QTest::newRow("json") << "out.json" << "Export Data" << true;
        QTest::newRow("excel") << "out.xlsx" << "Export Data" << true;
        // A refused name leaves both the operation and the destination as they were before the
        // browse.
        QTest::newRow("csv part") << "out.part" << "Save Worksheet" << false;
        QTest::newRow("no extension") << "out" << "Save Worksheet" << false;
    }
    // An accepted name causes one request, the chooser. A refused one causes two, the chooser and
    // then a message, which is how the count tells the cases apart.
    void file_chooser_takes_what_is_written()
    {
        QFETCH(QString, name);
        QFETCH(QString, operation);
        QFETCH(bool, taken);
        auto dialog = make_dialog(SaveMode::SAVE, true, 10);
        const QString path = QDir::home().filePath(name);
        ModalScript script;
        script.answer(ModalSeam::Answer::ok(path));
        // Queued for each row but used up just by the refused ones. The count below is of requests
        // made, so an answer left over does not disturb it.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        dialog->ui->output_conn_browse_button->click();
        QCOMPARE(script.requests().first().kind, ModalSeam::Kind::SaveFileName);
        // Looks at the first request, because in the refused rows the last one is the message box.
        // The filter is compared whole, so a new format or another order has to be entered here
        // too.
        QCOMPARE(script.requests().first().filter,
                 QString("Zelvorant AI Worksheet (*.zlv);; Comma Separated (*.csv);; Excel (*.xlsx);; Parquet "
                         "(*.parquet);; JavaScript Object Notation (*.json);;"));
        QCOMPARE(dialog->ui->operation_combo->currentText(), operation);
        QCOMPARE(script.count(), taken ? 1 : 2);
        if (taken) {
            QCOMPARE(as_local(dialog->output_conn_conf())->file_path, path);
            return;
        }
        QCOMPARE(script.last().title, QString("File type not supported"));
        // The refused file has not replaced the default that the save dialog proposed when it was
        // built.
        QCOMPARE(as_local(dialog->output_conn_conf())->file_path, default_path("sales.zlv"));
    }

    // A path typed over the chosen one may name a file that exists: OK asks first.
    void export_over_a_typed_existing_file_asks()
    {
        auto dialog = make_dialog(SaveMode::SAVE_AS, true, 10);
        const QString existing = QDir::home().filePath("old.csv");
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep\n");
        file.close();
        {
            // The block ends the script's life after this one click, so the counts in the blocks
            // below start again from zero.
            ModalScript script;
            script.answer(ModalSeam::Answer::ok(QDir::home().filePath("new.csv")));
            dialog->ui->output_conn_browse_button->click();
        }
        QVERIFY(dialog->export_data_mode);
        // The chooser was answered with new.csv, which does not exist. The text now names old.csv,
        // which does, and the chooser has not asked about that one.
        dialog->ui->output_conn_edit->setText(existing);
        // One spy covers all three OK clicks below, so its count adds up: 0 after No, 0 after the
        // refused type, 1 after Yes.
        QSignalSpy accepted(dialog.get(), &QDialog::accepted);
        {
            ModalScript script;
            // Answering No must leave the dialog open, so that another name can be typed.
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().title, QString("Replace File"));
            QVERIFY(script.last().text.contains("already exists"));
            QCOMPARE(accepted.count(), 0);
        }
        {
            // A typed type the export does not write is refused at OK, not in the job.
            ModalScript script;
            dialog->ui->output_conn_edit->setText(QDir::home().filePath("out.part"));
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().title, QString("File type not supported"));
            QCOMPARE(accepted.count(), 0);
        }
        dialog->ui->output_conn_edit->setText(existing);
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.count(), 1);
        // The conf must carry the path typed last, not the new.csv from the chooser.
        QCOMPARE(as_local(dialog->output_conn_conf())->file_path, existing);
    }

    // What the file chooser answered it asked about itself.
    void chosen_existing_file_is_not_asked_again()
    {
        auto dialog = make_dialog(SaveMode::SAVE_AS, true, 10);
        const QString existing = QDir::home().filePath("old.csv");
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ModalScript script;
        script.answer(ModalSeam::Answer::ok(existing));
        dialog->ui->output_conn_browse_button->click();
        QSignalSpy accepted(dialog.get(), &QDialog::accepted);
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // The single request is the chooser's. A second one would mean that OK asked about the
        // same file again.
        QCOMPARE(script.count(), 1);
        QCOMPARE(accepted.count(), 1);
    }

    // The combo helpers go by item data, never by text.
    void combo_selected_by_item_data()
    {
        // Each entry carries a different ZLVConn value, and the values are not in the order of the
        // enum's use below, so a helper that took the value for an index would not find the right
        // entry.
        QComboBox combo;
        combo.addItem("S3", QVariant::fromValue(ZLVConn::S3));
        combo.addItem("Local file", QVariant::fromValue(ZLVConn::LOCAL_FILE));
        combo.addItem("S3 again", QVariant::fromValue(ZLVConn::NODE_FILE));
        SaveDialog::_update_data_combo(&combo, ZLVConn::LOCAL_FILE);
        QCOMPARE(combo.currentIndex(), 1);
        SaveDialog::_update_data_combo(&combo, ZLVConn::NODE_FILE);
        QCOMPARE(combo.currentIndex(), 2);
        // SQLITE is not in the combo. This helper then clears the selection, which gives index -1.
        SaveDialog::_update_data_combo(&combo, ZLVConn::SQLITE);
        QCOMPARE(combo.currentIndex(), -1);
        // Starts from a real selection, so that leaving it alone (0) can be told from clearing it
        // (-1).
        combo.setCurrentIndex(0);
        // In contrast to the helper above, this one keeps the current entry when the value is
        // missing.
        SaveDialog::_set_combo_selected_data(&combo, ZLVConn::SQLITE);
        QCOMPARE(combo.currentIndex(), 0);
        SaveDialog::_set_combo_selected_data(&combo, ZLVConn::LOCAL_FILE);
        QCOMPARE(combo.currentIndex(), 1);
    }

    void save_over_existing_default_file_asks()
    {
        auto dialog = make_dialog(SaveMode::SAVE, true, 10);
        // The file can be created just after the dialog, since building the dialog makes the
        // zelvorant folder and QFile does not create folders. It also shows that existence is
        // checked at OK, not at construction.
        QFile existing(default_path("sales.zlv"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        QSignalSpy accepted(dialog.get(), &QDialog::accepted);
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            QCOMPARE(script.count(), 1);
            QVERIFY(script.last().text.contains("already exists"));
            QCOMPARE(accepted.count(), 0);
        }
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.count(), 1);
    }

    // The smallest accepted count is 1 on a page that has rows; zero, text and an empty field are
    // all refused with one message.
    void included_rows_checked_at_ok_data()
    {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("zero") << "0" << false;
        QTest::newRow("text") << "many" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("one") << "1" << true;
    }
    void included_rows_checked_at_ok()
    {
        QFETCH(QString, rows);
        QFETCH(bool, accepted);
        // Ten rows keep the advanced options closed at first, so if they are open after OK, the
        // refusal opened them.
        auto dialog = make_dialog(SaveMode::SAVE, true, 10);
        dialog->ui->include_data_rows_edit->setText(rows);
        QSignalSpy spy(dialog.get(), &QDialog::accepted);
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(spy.count(), accepted ? 1 : 0);
        QCOMPARE(script.count(), accepted ? 0 : 1);
        // The field the message is about is shown.
        QCOMPARE(dialog->advanced_options_on(), !accepted);
        // isVisibleTo() also looks at the parents between the field and the dialog, so a field
        // inside a frame that is still hidden would fail here. It works without showing the
        // dialog.
        QCOMPARE(dialog->ui->include_data_rows_edit->isVisibleTo(dialog.get()), !accepted);
    }

    // An empty worksheet is saved with its columns and steps, with the default choices.
    void empty_worksheet_saves()
    {
        auto dialog = make_dialog(SaveMode::SAVE, true, 0);
        // The same "0" is refused on a page with ten rows; here it is the page's own row count and
        // must pass.
        QCOMPARE(dialog->ui->include_data_rows_edit->text(), QString("0"));
        QSignalSpy spy(dialog.get(), &QDialog::accepted);
        ModalScript script;
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(script.count(), 0);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(as_local(dialog->output_conn_conf())->file_path, default_path("sales.zlv"));
    }

    void steps_only_save_needs_no_rows()
    {
        auto dialog = make_dialog(SaveMode::SAVE, true, 10);
        // The last sampling entry switches the included rows off, and the row count then becomes
        // 0.
        dialog->ui->include_data_sampling_combo->setCurrentIndex(dialog->ui->include_data_sampling_combo->count() - 1);
        QVERIFY(!dialog->include_data);
        QCOMPARE(dialog->ui->include_data_rows_edit->text(), QString("0"));
        QVERIFY(!dialog->ui->warning_label->isHidden());
        QSignalSpy spy(dialog.get(), &QDialog::accepted);
        // That 0 passes because include_data is false: the count is checked when rows are to be
        // saved.
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(spy.count(), 1);
    }

    void local_page_cannot_apply_steps()
    {
        auto dialog = make_dialog(SaveMode::SAVE, true, 10);
        ModalScript script;
        // Index 3 is "Apply Steps to another Data Source". The entry can be picked on a local
        // page, but the pick is answered with a message and taken back.
        dialog->ui->operation_combo->setCurrentIndex(3);
        QCOMPARE(script.count(), 1);
        QVERIFY(script.last().text.startsWith("Applying steps to a different data source is not supported"));
        // Setting the combo back to 0 is itself an index change; the count of 1 above shows that
        // it raises no further message.
        QCOMPARE(dialog->ui->operation_combo->currentIndex(), 0);
        QVERIFY(dialog->save_mode);
        QCOMPARE(dialog->windowTitle(), QString("Save Worksheet"));
    }

    // The explorer's answer replaces a path typed before, and is what the page reads.
    void explorer_answer_after_a_typed_path_wins()
    {
        auto dialog = make_dialog(SaveMode::EXPORT_DATA, true, 10);
        // A typed path alone is no destination: the page then asks for one.
        dialog->ui->output_conn_edit->setText(QDir::home().filePath("typed.csv"));
        QVERIFY(!dialog->output_conn_conf());
        QList<DialogExploreRequest> requests;
        auto chosen = std::make_shared<LocalFileConnConf>(QDir::home().filePath("chosen.csv"));
        const auto previous = DialogExplorer::install([&](QWidget *, const DialogExploreRequest &request) {
            requests << request;
            return std::optional<DialogExploreAnswer>(DialogExploreAnswer{chosen, request.region, {}, {}, {}});
        });
        dialog->ui->output_conn_browse_button->click();
        // Put back before the checks, because a failing QCOMPARE leaves the method at once.
        DialogExplorer::install(previous);
        QCOMPARE(requests.size(), 1);
        QVERIFY(!requests[0].select_input);
        QCOMPARE(requests[0].ok_button_text, QString("Select output"));
        QVERIFY(requests[0].region && requests[0].region->is_local());
        QCOMPARE(as_local(dialog->output_conn_conf())->file_path, QDir::home().filePath("chosen.csv"));
        // After an explorer answer the path edit gives way to the summary label, so the typed path
        // can no longer be seen or read.
        QVERIFY(dialog->ui->output_conn_edit->isHidden());
        QCOMPARE(dialog->ui->output_conn_summary_label->text(), chosen->friendly_long_desc());
    }

    void apply_steps_destination_waits_for_a_source()
    {
        auto dialog = make_dialog(SaveMode::APPLY_STEPS, false, 10);
        int explored = 0;
        const auto previous = DialogExplorer::install([&](QWidget *, const DialogExploreRequest &) {
            ++explored;
            // An empty answer would mean a cancelled explorer. The counter matters more: it must
            // stay 0, since the missing input is reported before the explorer opens.
            return std::optional<DialogExploreAnswer>();
        });
        ModalScript script;
        dialog->ui->output_conn_browse_button->click();
        DialogExplorer::install(previous);
        QCOMPARE(explored, 0);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QString("Please select input data source first"));
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstSaveDialog)
#include "tst_savedialog.moc"
