// The Query command on a real zlv-worker's page in the application's own main window, page
// factory and page manager: a statement the worksheet's engine refuses leaves the query page open
// with the user's text and the reason.
#include "../testsupport/client_transport.h"
#include "../testsupport/message_boxes.h"
#include "../testsupport/real_worker.h"

#include "common/commonwidgets_editors.h"
#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "pages/codepage.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "worksheet/sheetpage.h"
#include "worksheet/sheetrules.h"
#include "worksheet/steprunner.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace {

const QByteArray SALES = "city,amount,year\nOslo,10,2019\nLima,20,2019\nOslo,30,2020\nPune,40,2020\n";

} // namespace

class TstQueryOnWorker : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ClientTransport> _transport;
    std::unique_ptr<MainWin> _window;

    TabManager &deck() const { return *_window->pagedeck; }

    template <typename Page>
    QList<Page *> pages() const
    {
        QList<Page *> found;
        for (const std::shared_ptr<Tab> &tab : deck().tab_list)
            if (auto *page = dynamic_cast<Page *>(tab.get()); page && tab->state() != TabState::DELETED)
                found << page;
        return found;
    }

private slots:
    void initTestCase()
    {
        _transport = std::make_unique<ClientTransport>();
        WSTab::register_page_maker();
        register_code_page();
        ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
        appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
        appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
        _window = std::make_unique<MainWin>(nullptr, false, QStringList());
        _window->toggle_welcome(false);
        _window->show();
    }
    void cleanupTestCase()
    {
        for (const std::shared_ptr<Tab> &tab : QList<std::shared_ptr<Tab>>(deck().tab_list))
            if (tab->state() != TabState::DELETED
                && (dynamic_cast<WSTab *>(tab.get()) || dynamic_cast<CodeTab *>(tab.get())))
                deck().delete_tab(tab.get());
        if (!QTest::qWaitFor([this] { return pages<WSTab>().isEmpty(); }, 15000))
            qWarning("a worksheet page did not close");
        _window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        page_factory_glbl().register_page(PageKind::Worksheet, {});
        page_factory_glbl().register_page(PageKind::Code, {});
        _transport.reset();
    }

    // A statement that runs in the query page's test but that the DASK engine cannot run (a
    // date-time beyond pandas' range): the recipe and data stay, the query page stays with the
    // text and the reason.
    void refused_statement_keeps_the_query_page()
    {
        RealWorker worker;
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        const std::shared_ptr<Tab> tab =
            deck().create_sheetpage(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv")),
                                    QStringLiteral("Sales"), worker.node, std::make_shared<DaskEngConf>());
        auto *sheet = dynamic_cast<WSTab *>(tab.get());
        QVERIFY(sheet);
        sheet->open();
        deck().add_tab(tab);
        QVERIFY(QTest::qWaitFor([sheet] { return sheet->ready(); }, 60000));
        const DataFrame::Ptr before = sheet->wsm->ws->df.get();

        ModalScript script;
        sheet->on_sql();
        QCOMPARE(pages<CodeTab>().size(), 1);
        CodeTab *query = pages<CodeTab>().first();
        const QString sql =
            QStringLiteral("SELECT city, TIMESTAMP '2300-01-01 00:00:00' AS later FROM %1").arg(query->sql_table_name);
        query->code_sql_text_edit->setPlainText(sql);
        int applied = 0;
        QObject context;
        appstatus_glbl().signal_registry->connect_to_on_apply_code(
            [&applied](int, int, const QString &, bool, const QString &, bool) { ++applied; }, &context);
        // Apply tests the statement first and applies it once the test has a table.
        query->apply_code_button->click();
        QVERIFY(QTest::qWaitFor([&] { return applied == 1; }, 60000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto &queue = sheet->step_runner().step_node_thread;
                return sheet->ready() && (!queue || !queue->in_progress())
                       && (!pages<CodeTab>().contains(query)
                           || query->console_text_edit->toPlainText().contains(QStringLiteral("not applied")));
            },
            60000));

        // The page is still there and current, with the statement as typed and why it was refused.
        QCOMPARE(pages<CodeTab>(), QList<CodeTab *>{query});
        QCOMPARE(deck().get_current_tab(), query);
        QCOMPARE(query->code_sql_text_edit->toPlainText(), sql);
        QVERIFY2(query->console_text_edit->toPlainText().contains(QStringLiteral("2300-01-01")),
                 qPrintable(query->console_text_edit->toPlainText()));
        // The worksheet is as it was.
        QVERIFY(QTest::qWaitFor([&] { return sheet->ready(); }, 60000));
        QVERIFY(sheetrules::without_load_steps(sheet->wsm->ws->step_list).isEmpty());
        QCOMPARE(sheet->wsm->ws->df.get()->row_count(), before->row_count());
        deck().delete_tab(query);
    }
};

QTEST_MAIN(TstQueryOnWorker)
#include "tst_query_on_worker.moc"
