// Walks the pages of this layer in the real main window as a new user would and renders each to
// PNG (not a test): pages_screens <output folder> [dark]. A local zlv-worker serves Jupyter
// Notebook (when installed) and the file transfers; a loopback server stands in for the
// documentation server.
#include "foundation/appsession.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "pages/htmlpane.h"
#include "pages/pagesregistry.h"
#include "pages/profilepage.h"
#include "pages/transferpage.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/wsfile.h"

#include "../testsupport/http_stub.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QWebEnginePage>

#include <cstdio>

#include <unistd.h>

// Polls every 50 ms with the event loop running, so pages, sockets and timers go on working
// meanwhile. The condition is asked once more at the end, so one that comes true during the last
// pause still counts as met.
static bool wait_until(const std::function<bool()> &done, int msec = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msec)
        QTest::qWait(50);
    return done();
}

// The exit status is the number of pictures that could not be saved. A page that fails to come up
// does not count: it gets a "_failed" picture or its pictures are left out.
int main(int argc, char **argv)
{
    const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    // Both settings come before the application object: the shared OpenGL contexts attribute has
    // no effect once it exists, and the browser engine reads its flags when it starts.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int app_argc = 1;
    QApplication app(app_argc, argv);
    app.setStyle(QStringLiteral("Fusion"));
    // Save choosers answer with a file of the output folder; questions are declined.
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        // A request for sales.csv is answered with downloaded_sales.csv in the output folder, and
        // one without a name with downloaded_profile.html. The waits further down look for exactly
        // these names, so change them together.
        if (request.kind == ModalSeam::Kind::SaveFileName)
            return ModalSeam::Answer::ok(QDir(out_dir).filePath(
                QStringLiteral("downloaded_") + (request.dir.isEmpty() ? QStringLiteral("profile.html") : request.dir)));
        return ModalSeam::Answer::cancelled();
    });

    register_pages_layer();
    WSTab::register_page_maker();
    // The pages reach the worker the way the application does.
    auto transport = std::make_shared<WebsocketTransport>();
    // The same transport serves every later request to the worker; it is taken away again at the
    // end of main.
    api_manager_glbl().set_transport(transport);
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    MainWin window(&starter, dark, {});
    window.resize(1360, 760);
    window.show();
    QTest::qWait(300);
    window.toggle_welcome(false);
    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");
    int failures = 0;
    // Waits for the page to settle, then saves the whole main window. The path is printed whether
    // or not the save worked; only the count of failures tells the two apart.
    const auto shoot = [&](const QString &name) {
        QTest::qWait(600);
        const QString path = QDir(out_dir).filePath(name + suffix);
        if (!window.grab().save(path))
            ++failures;
        std::printf("%s\n", qPrintable(path));
    };
    // Asks the window anew on each call, because the requests below change the current page while
    // the event loop runs.
    const auto current = [&] { return window.pagedeck->get_current_tab(); };

    RealWorker worker;
    worker.node->region = std::make_shared<LocalContainerRegion>();
    worker.node->name = QStringLiteral("local worker");
    worker.put(QStringLiteral("work/sales.csv"), "region,amount\nnorth,10\nsouth,20\n");

    // Jupyter on the worker, a notebook folder.
    appstatus_glbl().signal_registry->on_open_ext_svc_web_page(
        QStringLiteral("jupyter_lab"), worker.node, QStringLiteral("local worker notebook"),
        QStringLiteral("/doc/tree/work"), QStringLiteral("jupyter notebook on local worker"));
    // The result is not looked at here. If no such page came, the cast below gives null and the
    // "jupyter_failed" picture is taken.
    wait_until([&] { return dynamic_cast<ExtSvcTab *>(current()) != nullptr; }, 5000);
    shoot(QStringLiteral("jupyter_preparing"));
    auto *jupyter = dynamic_cast<ExtSvcTab *>(current());
    // Both parts are needed: a hidden label alone would also pass with an empty address, and the
    // download below takes its port from that address.
    if (jupyter && wait_until([&] { return !jupyter->label_working->isVisible() && !jupyter->web_url.isEmpty(); })) {
        shoot(QStringLiteral("jupyter"));
        // A download from it.
        const QUrl shown(jupyter->web_url);
        // The port is known only at run time, so it is read from the page's own address. The
        // download then asks for a file name, which the handler above answers.
        jupyter->page->download(QUrl(QStringLiteral("http://127.0.0.1:%1/files/work/sales.csv?download=1").arg(shown.port())));
        wait_until([&] { return QFile::exists(QDir(out_dir).filePath(QStringLiteral("downloaded_sales.csv"))); }, 20000);
        shoot(QStringLiteral("jupyter_downloaded"));
    } else {
        shoot(QStringLiteral("jupyter_failed"));
    }

    // A local folder to the worker and back.
    QTemporaryDir local;
    // Creates reports and reports/q1 in one call. The folder around them is temporary and goes
    // away with the variable when main ends.
    QDir().mkpath(local.filePath(QStringLiteral("reports/q1")));
    for (const QString &name : {QStringLiteral("reports/a.csv"), QStringLiteral("reports/q1/b.csv"),
                                QStringLiteral("reports/big.bin")}) {
        QFile file(local.filePath(name));
        file.open(QIODevice::WriteOnly);
        // The .bin file gets 5 << 20 = 5,242,880 bytes and the two .csv files 200 each. Each file
        // is closed at the end of its round, so its content is on disk before the transfer starts.
        file.write(QByteArray(name.endsWith(QLatin1String(".bin")) ? 5 << 20 : 200, 'x'));
    }
    auto up = std::make_shared<FileTransferDef>();
    up->source_conn_conf = std::make_shared<LocalFileConnConf>();
    up->source_path_list = {local.filePath(QStringLiteral("reports"))};
    // The part cut from each source path. With it gone, reports/q1/b.csv is left, which lands at
    // /home/ubuntu/work/reports/q1/b.csv; the way back below relies on that place.
    up->source_path_to_cut = local.path() + QLatin1Char('/');
    up->target_conn_conf = std::make_shared<NodeFileConnConf>();
    up->target_node = worker.node;
    up->target_dir_path = QStringLiteral("/home/ubuntu/work/");
    appstatus_glbl().signal_registry->on_file_transfer_request(up);
    wait_until([&] { return dynamic_cast<FileTransferTab *>(current()) != nullptr; }, 5000);
    auto *transfer = dynamic_cast<FileTransferTab *>(current());
    // An enabled start button means the page has finished its preparations. While it is disabled a
    // click would do nothing.
    if (transfer && wait_until([&] { return transfer->ui->start_transfer_button->isEnabled(); })) {
        shoot(QStringLiteral("transfer_ready"));
        transfer->ui->start_transfer_button->click();
        // The start button turns into the close button when the transfer is over, so its text is
        // the sign to wait for.
        wait_until([&] { return transfer->ui->start_transfer_button->text() == FileTransferTab::CLOSE_TEXT; });
        shoot(QStringLiteral("transfer_done"));
    }
    // The way back, with the roles of source and target swapped. Cutting /home/ubuntu/work/ leaves
    // reports/..., which goes below the local folder "back", away from the originals.
    auto down = std::make_shared<FileTransferDef>();
    down->source_conn_conf = std::make_shared<NodeFileConnConf>();
    down->source_node = worker.node;
    down->source_path_list = {QStringLiteral("/home/ubuntu/work/reports")};
    down->source_path_to_cut = QStringLiteral("/home/ubuntu/work/");
    down->target_conn_conf = std::make_shared<LocalFileConnConf>();
    down->target_dir_path = local.filePath(QStringLiteral("back"));
    appstatus_glbl().signal_registry->on_file_transfer_request(down);
    // The page of the first transfer is still current and has the same type, so the type alone
    // would match at once. The comparison makes the wait last until a new page has come.
    wait_until([&] { return current() != transfer && dynamic_cast<FileTransferTab *>(current()) != nullptr; }, 5000);
    auto *back = dynamic_cast<FileTransferTab *>(current());
    if (back && wait_until([&] { return back->ui->start_transfer_button->isEnabled(); })) {
        back->ui->start_transfer_button->click();
        wait_until([&] { return back->ui->start_transfer_button->text() == FileTransferTab::CLOSE_TEXT; });
        shoot(QStringLiteral("transfer_back"));
    }
    // The same folder up again: its files are there already, and the page asks first.
    {
        // set_handler returns the handler it replaces. It is kept so that the save choosers
        // further down get their file names again once this block is done.
        const ModalSeam::Handler declining = ModalSeam::set_handler([&](const ModalSeam::Request &request) {
            // Not every request carries a dialog; one without it is answered all the same but
            // leaves no picture.
            if (request.dialog) {
                request.dialog->show();
                QTest::qWait(300);
                const QString path = QDir(out_dir).filePath(QStringLiteral("transfer_replace_box") + suffix);
                if (!request.dialog->grab().save(path))
                    ++failures;
                std::printf("%s\n", qPrintable(path));
            }
            // Declines to replace the files, so the transfer ends with them skipped.
            return ModalSeam::Answer::pressed(QMessageBox::No);
        });
        // Gives the new page a definition of its own instead of the object the first page was
        // handed.
        auto again = std::make_shared<FileTransferDef>(*up);
        appstatus_glbl().signal_registry->on_file_transfer_request(again);
        wait_until([&] { return current() != back && dynamic_cast<FileTransferTab *>(current()) != nullptr; }, 5000);
        auto *twice = dynamic_cast<FileTransferTab *>(current());
        if (twice && wait_until([&] { return twice->ui->start_transfer_button->isEnabled(); })) {
            twice->ui->start_transfer_button->click();
            wait_until([&] { return twice->ui->start_transfer_button->text() == FileTransferTab::CLOSE_TEXT; });
            shoot(QStringLiteral("transfer_skipped"));
        }
        ModalSeam::set_handler(declining);
    }

    // The data profile of a worksheet on the worker: made there, downloaded, shown and saved.
    {
        QString rows = QStringLiteral("region,amount,units,order_date\n");
        // Row 8 reads north,106.5,8,2026-09-09: 8 * 37 = 296, and 296 % 200 = 96 is added to 10.5.
        // Every seventh row, starting with row 0, has no units, so the column has gaps for the
        // profile. The day stays within 1 to 28 and is therefore valid in each month.
        for (int i = 0; i < 400; ++i)
            rows += QStringLiteral("%1,%2,%3,2026-%4-%5\n")
                        .arg(QStringList{"north", "south", "east", "west"}[i % 4])
                        .arg(10.5 + (i * 37) % 200)
                        .arg(i % 7 == 0 ? QString() : QString::number(i % 13))
                        .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                        .arg(1 + i % 28, 2, 10, QLatin1Char('0'));
        worker.put(QStringLiteral("work/orders.csv"), rows.toUtf8());
    }
    // The file just put on the worker: put takes a path below the worker's home folder, while the
    // page needs the full one.
    auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/work/orders.csv"));
    std::shared_ptr<WSTab> sheet = Tab::create<WSTab>(77, QStringLiteral("orders"), conf, worker.node);
    window.pagedeck->add_tab(sheet);
    sheet->open();
    // The profile is asked for only when the sheet is ready and has its grid model; otherwise the
    // whole section is passed over.
    if (wait_until([&] { return sheet->ready() && sheet->gridmodel; })) {
        shoot(QStringLiteral("profile_worksheet"));
        sheet->on_profile();
        wait_until([&] { return dynamic_cast<ProfileTab *>(current()) != nullptr; }, 30000);
        shoot(QStringLiteral("profile_waiting"));
        auto *profile = dynamic_cast<ProfileTab *>(current());
        // The page is done when it has something to display and no longer says it is working. The
        // cast is null if the request never led to a profile page, and "profile_failed" is taken
        // then.
        if (profile && wait_until([&] { return !profile->profile_to_display.isEmpty() && !profile->label_working->isVisible(); })) {
            shoot(QStringLiteral("profile"));
            // Saving goes through the modal seam, where the first handler names the file that the
            // next line waits for.
            profile->save(SaveMode::SAVE);
            wait_until([&] { return QFile::exists(QDir(out_dir).filePath(QStringLiteral("downloaded_profile.html"))); }, 5000);
            shoot(QStringLiteral("profile_saved"));
        } else {
            shoot(QStringLiteral("profile_failed"));
        }
    }

    // The documentation page against a stand-in of the documentation server.
    HttpStub docs;
    // The stub answers only the root path here. It lives until main returns, so the page can load
    // from it at any time.
    HttpStub::Reply home;
    home.body = "<html><body style='font-family:sans-serif'><h1>Zelvorant AI documentation</h1>"
                "<p>Getting started, worksheets, Cloud Workers.</p></body></html>";
    docs.route(QStringLiteral("/"), home);
    appstatus_glbl().signal_registry->on_open_web_page(QStringLiteral("Docs stand-in"), docs.url());
    // There may be no current page for a moment, hence the null test before its name is read.
    wait_until([&] { return current() && current()->tab_name() == QLatin1String("Docs stand-in"); }, 5000);
    if (auto *page = dynamic_cast<WebPageTab *>(current()))
        wait_until([&] { return !page->label_working->isVisible(); }, 30000);
    shoot(QStringLiteral("webpage"));
    appstatus_glbl().signal_registry->on_open_help(false);
    shoot(QStringLiteral("help"));

    // As root with the browser's sandbox on, a web page says why it stays empty.
    if (::geteuid() == 0) {
        // qgetenv gives a null array for a variable that is not set and an empty one for a
        // variable set to nothing. The isNull test below therefore restores the latter and leaves
        // the former unset.
        const QByteArray sandbox = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        appstatus_glbl().signal_registry->on_open_tutorial(false);
        shoot(QStringLiteral("tutorial_as_root"));
        if (!sandbox.isNull())
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", sandbox);
    }

    // The offer of a crashed run's autosaves, as the next start shows it.
    {
        QDir sessions(AppSession::sessions_dir());
        sessions.mkpath(QStringLiteral("."));
        const QString autosave = QDir(CoreDef::AUTOSAVE_PATH()).filePath(QStringLiteral("Sales.zlv"));
        QDir().mkpath(CoreDef::AUTOSAVE_PATH());
        // Opening for writing creates the file, and the unnamed QFile closes it at the end of the
        // statement, so it stays empty.
        QFile(autosave).open(QIODevice::WriteOnly);
        // And the work on a saved worksheet, whose autosave lies hidden beside its file.
        const QString saved = QDir(out_dir).filePath(QStringLiteral("seattle-weather.zlv"));
        // The leading dot hides the file. The autosave_of field written into it names the
        // worksheet it belongs to; that worksheet is only a path here and is not created.
        const QString beside = QDir(out_dir).filePath(QStringLiteral(".seattle-weather.user.4.zlv"));
        write_worksheet_file(beside, Worksheet{}, {.include_data = false, .tab_name = QStringLiteral("seattle-weather"),
                                                   .autosave_of = saved});
        QFile marker(sessions.filePath(QStringLiteral("crashed") + AppSession::marker_suffix()));
        marker.open(QIODevice::WriteOnly);
        // The marker holds a header line and then one autosave path per line: first the unsaved
        // sheet's, then the hidden one's.
        marker.write("zelvorant session 1 started 2026-01-01T00:00:00Z\n" + autosave.toUtf8() + '\n' + beside.toUtf8()
                     + '\n');
        marker.close();
        // The marker was written while a session was already running. Ending that session and
        // beginning a new one makes a start that finds the marker on disk.
        app_session_glbl().end();
        app_session_glbl().begin();
        ModalSeam::set_handler([&](const ModalSeam::Request &request) {
            if (request.dialog) {
                request.dialog->show();
                QTest::qWait(300);
                const QString path = QDir(out_dir).filePath(QStringLiteral("recover_box") + suffix);
                if (!request.dialog->grab().save(path))
                    ++failures;
                std::printf("%s\n", qPrintable(path));
            }
            return ModalSeam::Answer::pressed(QMessageBox::No);
        });
        window._offer_recovery();
        // The offer was declined, so the two autosaves are removed by hand after the session ends;
        // a later start must not offer them to the user.
        app_session_glbl().end();
        QFile::remove(autosave);
        QFile::remove(beside);
    }

    // The handlers hold references to variables of main, such as failures and suffix, so none may
    // stay installed once main returns.
    ModalSeam::set_handler({});
    api_manager_glbl().set_transport({});
    return failures;
}
