// The explorer's forms: the names, places, sizes and texts their owners rely on, the focus
// chains they fix, and that retranslateUi never undoes a text the owner set.
#include "explorer/browserforms.h"
#include "tab_stops.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QSplitter>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// A form built into a fresh host; the form object lives as long as the host.
struct Built
{
    // Build creates the host without a parent, so this pointer owns it, and deleting it deletes
    // the child widgets too. Members are destroyed in reverse order, so the form goes first and
    // the host last.
    std::unique_ptr<QWidget> host;
    // Holds the host as a raw pointer, so it may be called only while `host` is still set.
    std::function<void()> retranslate;
    // The void pointer lets one struct carry any form class. The deleter stored by make_shared
    // still knows the real type and runs its destructor.
    std::shared_ptr<void> form;
};

// The two dialog rows below pass QDialog as Host; the other rows take the plain QWidget.
template <typename Form, typename Host = QWidget>
Built build()
{
    Built built;
    auto form = std::make_shared<Form>();
    auto *host = new Host;
    form->setupUi(host);
    built.host.reset(host);
    // Capturing `form` by value keeps the form alive inside the closure. The raw `host` stays
    // correct when Built is moved, because moving a unique_ptr does not change the address it
    // holds.
    built.retranslate = [form, host] { form->retranslateUi(host); };
    built.form = form;
    return built;
}

using Maker = std::function<Built()>;

// Returns `steps` + 1 names, as the starting widget is listed too: 3 steps give 4 names. `first`
// must name a descendant of `host`, since the widget found is used at once.
QStringList tab_chain(QWidget *host, const QString &first, int steps)
{
    QWidget *widget = host->findChild<QWidget *>(first);
    QStringList names{widget->objectName()};
    // The lambda takes `widget` by value, so each search compares candidates with the widget it
    // started from, although `widget` itself is reassigned with the result.
    for (int step = 0; step < steps; ++step) {
        // Inner editors of a widget are skipped.
        widget = next_tab_stop(widget, [widget](QWidget *next) { return !widget->isAncestorOf(next); });
        names << widget->objectName();
    }
    return names;
}

} // namespace

// Lets a Maker travel through QVariant, which addColumn and QFETCH need. The macro specializes a
// Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Maker)

class TstExplorerForms : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before hosts() because of the _data suffix. Values must be streamed in the
    // order of the columns; string literals are stored as QString.
    void hosts_data()
    {
        QTest::addColumn<Maker>("make");
        QTest::addColumn<QString>("host_name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("title");
        // object name = expected text ("" for no check), one per child the owners address
        QTest::addColumn<QStringList>("texts");

        // A row stores the build function and not a widget, so a form is made only when hosts()
        // runs for that row. Entries that end in "=", such as "conn_container=", only require that
        // the child exists.
        QTest::newRow("panel") << Maker(build<Ui::Form_browser>) << "browserpanel" << QSize(637, 675) << "Form"
                               << QStringList{"please_select_label=Please select connection",
                                              "conn_tree_container=", "conn_container=", "main_splitter="};
        QTest::newRow("action bar") << Maker(build<Ui::Form_browser_actions>) << "exp2_action_buttons_widget"
                                    << QSize(176, 44) << "Form" << QStringList{"button_box="};
        QTest::newRow("selected key") << Maker(build<Ui::Form_browser_selkey>) << "exp2_selected_key_widget"
                                      << QSize(345, 45) << "Form" << QStringList{"selected_key_line_edit="};
        // With an empty list both loops in hosts() are skipped, which leaves the host's name, size
        // and title to check.
        QTest::newRow("connection tree") << Maker(build<Ui::Form_browser_conntree>) << "browserconntree_widget"
                                         << QSize(265, 461) << "Form" << QStringList{};
        QTest::newRow("directory tree") << Maker(build<Ui::FormBrowserTreenav>) << "browser_treenav_widget"
                                        << QSize(400, 300) << "Form" << QStringList{};
        QTest::newRow("sql navigation")
            << Maker(build<Ui::FormBrowserSqlnav>) << "browsersql_nav_widget" << QSize(340, 204) << "Form"
            << QStringList{"header_label=Header", "run_query_button=Run Query", "search_tables_button=Search Tables",
                           "destination_table_edit=", "sql_query_text_edit=", "bottom_spacer_widget="};
        // In "conn_img_label=conn_img_label" the left side finds the child and the right side is
        // the text expected on it; they just happen to be equal.
        QTest::newRow("object storage dialog")
            << Maker(build<Ui::FormBrowserS3conn, QDialog>) << "browsers3_conn_dialog_base" << QSize(492, 351)
            << "S3 Connection"
            << QStringList{"conn_title_label=S3 Connection", "conn_img_label=conn_img_label", "buket_label=Bucket:",
                           "region_label=Cloud Region:", "aws_secret_key_label=Secret access key:",
                           "readonly_check=Read-only connection", "conn_name_line_edit=", "aws_access_key_edit="};
        QTest::newRow("relational dialog")
            << Maker(build<Ui::FormBrowserSqlconn, QDialog>) << "browsersql_conn_dialog_base" << QSize(440, 180)
            << "Relational Database Connection"
            << QStringList{"conn_title_label=conn_title_label", "conn_img_label=conn_img_label",
                           "conn_tree_path_label=Navigation path:", "readonly_check=Read-only connection"};
        // Labels and the help button share one list because hosts() reads the text through the
        // property system and needs no widget class.
        QTest::newRow("worker picker") << Maker(build<Ui::Form_browser_worker>) << "browserworker_widget"
                                       << QSize(746, 37) << "Form"
                                       << QStringList{"conn_img_label=conn_img", "conn_description_label=conn_description",
                                                      "wn_label=Cloud Worker", "cloud_worker_help_button=?",
                                                      "worker_node_combo="};
    }

    // Names, size, title and texts; a second retranslateUi keeps texts the owner changed.
    void hosts()
    {
        QFETCH(Maker, make);
        QFETCH(QString, host_name);
        QFETCH(QSize, size);
        QFETCH(QString, title);
        QFETCH(QStringList, texts);
        Built built = make();
        QWidget *host = built.host.get();
        // Name, size and title are read before anything is changed, so they show what setupUi
        // alone produced.
        QCOMPARE(host->objectName(), host_name);
        QCOMPARE(host->size(), size);
        QCOMPARE(host->windowTitle(), title);
        for (const QString &entry : texts) {
            const QString name = entry.section(QLatin1Char('='), 0, 0);
            // Takes everything after the first "=", so a text could itself hold that sign.
            // "conn_title_label=S3 Connection" gives "S3 Connection", and "button_box=" gives an
            // empty string.
            const QString text = entry.section(QLatin1Char('='), 1);
            QObject *child = host->findChild<QObject *>(name);
            // A missing child ends the test here with its name in the message, before the pointer
            // is used.
            QVERIFY2(child, qPrintable(name));
            if (!text.isEmpty())
                QCOMPARE(child->property("text").toString(), text);
            // Objects without a text property, such as the splitter, return an invalid QVariant.
            // Without this check setProperty would add a dynamic "text" to them, and the second
            // loop would then compare a property the test itself had made.
            if (child->property("text").isValid())
                child->setProperty("text", QStringLiteral("set by the owner"));
        }
        host->setWindowTitle(QStringLiteral("owner's title"));
        built.retranslate();
        QCOMPARE(host->windowTitle(), QStringLiteral("owner's title"));
        // No null check is needed here: the first loop has already found every name or ended the
        // test.
        for (const QString &entry : texts) {
            QObject *child = host->findChild<QObject *>(entry.section(QLatin1Char('='), 0, 0));
            if (child->property("text").isValid())
                QCOMPARE(child->property("text").toString(), QStringLiteral("set by the owner"));
        }
    }

    void panel_layout_keeps_the_toggle_and_prompt_their_size()
    {
        Ui::Form_browser form;
        QWidget host;
        form.setupUi(&host);
        // The order of the panes counts: index 0 is the connection tree's container and index 1
        // the right pane.
        QCOMPARE(form.main_splitter->count(), 2);
        QCOMPARE(form.main_splitter->widget(0), form.conn_tree_container);
        QCOMPARE(form.main_splitter->widget(1), form.conn_right_pane);
        QCOMPARE(form.conn_tree_container_vl->count(), 0);
        QCOMPARE(form.horizontalLayout_2->itemAt(0)->widget(), form.conn_left_pane_controller_button);
        QCOMPARE(form.horizontalLayout_2->itemAt(0)->alignment(), Qt::AlignTop);
        QCOMPARE(form.conn_container_vl->itemAt(0)->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
        // The casts give the braced list one element type, which the loop needs to deduce it from
        // pointers to different layout classes.
        for (QLayout *layout : {static_cast<QLayout *>(form.browserpanel_vl), static_cast<QLayout *>(form.conn_tree_container_vl),
                                static_cast<QLayout *>(form.horizontalLayout_2), static_cast<QLayout *>(form.conn_container_vl)}) {
            QCOMPARE(layout->contentsMargins(), QMargins());
            QCOMPARE(layout->spacing(), 0);
        }
        // The form builds its host at 637 x 675. Growing it to 900 x 800 creates spare room that
        // the toggle and the prompt would fill if nothing held their size.
        host.resize(900, 800);
        host.show();
        // Layouts give their final geometry only once the window is shown, so the sizes below must
        // be read after this wait.
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(form.conn_left_pane_controller_button->size(), QSize(16, 147));
        // The centre alignment checked above keeps the label at its size hint; without it the
        // layout would stretch the label over the cell.
        QCOMPARE(form.please_select_label->size(), form.please_select_label->sizeHint());
        QCOMPARE(form.conn_left_pane_controller_button->toolTip(), QStringLiteral("Show / Hide Connections"));
    }

    void dialogs_fix_their_grids_and_focus_chains()
    {
        Ui::FormBrowserS3conn s3;
        QDialog s3_host;
        s3.setupUi(&s3_host);
        // itemAtPosition returns null for an empty cell, so this pins column 0 of row 2 as unused.
        QCOMPARE(s3.gridLayout->itemAtPosition(2, 0), nullptr);
        QCOMPARE(s3.gridLayout->itemAtPosition(8, 0), nullptr);
        QCOMPARE(s3.gridLayout->itemAtPosition(8, 1)->widget(), s3.button_box);
        QCOMPARE(s3.gridLayout->itemAtPosition(7, 1)->widget(), s3.bucket_combo);
        QVERIFY(s3.bucket_combo->isEditable());
        // The one entry is blank and already selected, so the combo starts with empty text and the
        // user can type a bucket name.
        QCOMPARE(s3.bucket_combo->count(), 1);
        QCOMPARE(s3.bucket_combo->currentIndex(), 0);
        QCOMPARE(s3.bucket_combo->currentText(), QString());
        QCOMPARE(s3.region_combo->count(), 0);
        QVERIFY(!s3.aws_region_combo->isEditable());
        QVERIFY(!s3.readonly_check->isChecked());
        QCOMPARE(s3.aws_secret_key_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(s3.conn_tree_path_line_edit->placeholderText(), QStringLiteral("(Optional) E.g. Finance/Sales/Q4"));
        // 7 steps from region_combo list 8 names, ending at bucket_combo.
        QCOMPARE(tab_chain(&s3_host, QStringLiteral("region_combo"), 7),
                 (QStringList{"region_combo", "conn_name_line_edit", "readonly_check", "conn_tree_path_line_edit",
                              "aws_access_key_edit", "aws_secret_key_edit", "aws_region_combo", "bucket_combo"}));

        Ui::FormBrowserSqlconn sql;
        QDialog sql_host;
        sql.setupUi(&sql_host);
        QCOMPARE(sql.gridLayout->itemAtPosition(2, 0), nullptr);
        QCOMPARE(sql.gridLayout->itemAtPosition(3, 1)->widget(), sql.conn_tree_path_line_edit);
        // Row 4 on belongs to the dialog's own fields.
        QCOMPARE(sql.gridLayout->rowCount(), 4);
        QCOMPARE(tab_chain(&sql_host, QStringLiteral("region_combo"), 3),
                 (QStringList{"region_combo", "conn_name_line_edit", "readonly_check", "conn_tree_path_line_edit"}));
    }

    void small_layouts()
    {
        Ui::Form_browser_actions actions;
        QWidget actions_host;
        actions.setupUi(&actions_host);
        QCOMPARE(actions.horizontalLayout->count(), 1);
        QCOMPARE(actions.button_box->buttons().size(), 2);
        QVERIFY(actions.button_box->button(QDialogButtonBox::Ok));
        QVERIFY(actions.button_box->button(QDialogButtonBox::Cancel));
        // With a fixed policy the button box keeps its hinted width when the bar grows.
        QCOMPARE(actions.button_box->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

        Ui::FormBrowserTreenav treenav;
        QWidget treenav_host;
        treenav.setupUi(&treenav_host);
        // QMargins takes left, top, right, bottom, so the 5 is space above the content only.
        QCOMPARE(treenav.browserlocal_nav_vl->contentsMargins(), QMargins(0, 5, 0, 0));
        QCOMPARE(treenav.browserlocal_nav_vl->count(), 0);

        Ui::Form_browser_conntree conntree;
        QWidget conntree_host;
        conntree.setupUi(&conntree_host);
        QCOMPARE(conntree.verticalLayout->contentsMargins(), QMargins());
        QCOMPARE(conntree_host.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

        Ui::FormBrowserSqlnav sqlnav;
        QWidget sqlnav_host;
        sqlnav.setupUi(&sqlnav_host);
        // count() includes spacers and nested layouts as well as widgets, so adding any item to
        // these layouts changes the numbers.
        QCOMPARE(sqlnav.verticalLayout->count(), 4);
        QCOMPARE(sqlnav.horizontalLayout_2->count(), 3);
        QCOMPARE(sqlnav.horizontalLayout->count(), 3);
        QCOMPARE(sqlnav.verticalLayout_2->count(), 1);
        // The field can grow and shrink with the window, but only between 250 and 350 pixels.
        QCOMPARE(sqlnav.destination_table_edit->minimumWidth(), 250);
        QCOMPARE(sqlnav.destination_table_edit->maximumWidth(), 350);

        Ui::Form_browser_worker worker;
        QWidget worker_host;
        worker.setupUi(&worker_host);
        QCOMPARE(worker.horizontalLayout->count(), 7);
        QCOMPARE(worker.browserworker_vl->contentsMargins(), QMargins(5, 5, 17, 0));
        QCOMPARE(worker.worker_node_combo->sizeAdjustPolicy(), QComboBox::AdjustToContents);
        QCOMPARE(worker.cloud_worker_help_button->toolTip(),
                 QStringLiteral("You can think of Cloud Workers as \"instant and disposable computers\" dedicated to you "
                                "in the cloud. \n\nThey perform advanced functionality that the Zelvorant AI App cannot "
                                "perform by itself.\n\nYou can use multiple Zelvorant AI Cloud Workers at the same time, "
                                "and in different sizes too.\n\nCloud Workers dispose of themselves when they are idle, "
                                "or you can terminate them manually."));
    }
};

// Nothing here creates a QApplication, so the caller must have one before it calls this, as the
// tests build widgets. The result is 0 when every test passed.
int run_tst_explorer_forms(int argc, char **argv)
{
    TstExplorerForms test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_explorer_forms.moc"
