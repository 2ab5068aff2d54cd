#pragma once

// The fixture of the worksheet page's tests against a real zlv-worker (tst_sheetworker): the
// client's transport, the rebuild requests the page manager receives, and loaded pages shown in
// the test window.
#include "test_files.h"
#include "worker_pages.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"

#include <QDialog>
#include <QTemporaryDir>

#include <functional>

// An answer that fills a dialog of type D and accepts it (or leaves it, when `fill` rejects).
template <typename D>
ModalSeam::Handler fill(std::function<bool(D &)> fill_in)
{
    return [fill_in](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<D *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        return ModalSeam::Answer::result(fill_in(*dialog) ? QDialog::Accepted : QDialog::Rejected);
    };
}

// What the page manager does with a rebuild request, recorded.
struct Replacement
{
    int tab_id = -1;
    std::shared_ptr<CloudNode> node;
    ConnConfPtr conn_conf;
    EngConfPtr eng_conf;
    SamplingSettingsPtr settings;
    StepList initial_steps;
    bool replicate = false;
};

class SheetWorkerFixture
{
protected:
    static inline const QByteArray SALES =
        "city,amount,year\nOslo,10,2019\nLima,20,2019\nOslo,30,2020\nPune,40,2020\nLima,50,2020\n";

    QTemporaryDir _dir;
    std::unique_ptr<ClientTransport> _transport;
    QObject _context;
    QList<Replacement> _replacements;
    // Shared by the test classes of one run: page ids stay unique.
    static inline int _next_id = 900;

    // From initTestCase: the transport, and the page manager's side of a rebuild.
    void start()
    {
        _transport = std::make_unique<ClientTransport>();
        appstatus_glbl().signal_registry->connect_on_replace_sheetpage(
            [this](int tab_id, const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &conn_conf,
                   const std::shared_ptr<EngConf> &eng_conf, const std::shared_ptr<SamplingSettings> &settings,
                   const QList<std::shared_ptr<Step>> &initial_steps, bool replicate) {
                _replacements << Replacement{tab_id, node, conn_conf, eng_conf, settings, initial_steps, replicate};
            },
            &_context);
    }
    void stop() { _transport.reset(); }

    QString write(const QString &name, const QByteArray &content)
    {
        return write_file(_dir, name, content);
    }

    // A loaded page, shown in the test window.
    std::unique_ptr<WSTab> open_page(const ConnConfPtr &conn_conf, const std::shared_ptr<CloudNode> &node = {},
                                     const StepList &initial_steps = {}, EngConfPtr eng_conf = {},
                                     SamplingSettingsPtr settings = {}, const QString &name = QStringLiteral("Sales"))
    {
        return open_sheet_page(_next_id++, name, conn_conf, node, initial_steps, eng_conf, settings,
                               [](const WSTab &page) { return page.state() == TabState::READY && page.ready(); });
    }

    // The page from the last recorded rebuild request.
    std::unique_ptr<WSTab> open_replacement()
    {
        const Replacement &r = _replacements.last();
        return open_page(r.conn_conf, r.node, r.initial_steps, r.eng_conf, r.settings);
    }

    static bool settle(WSTab &page)
    {
        return QTest::qWaitFor([&] { return page.ready(); }, 30000);
    }

    static void close(std::unique_ptr<WSTab> &page) { close_sheet_page(page); }

    // A page over SALES on the worker, as loaded from the worker's own file.
    std::unique_ptr<WSTab> worker_page(RealWorker &worker)
    {
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        return open_page(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv")), worker.node);
    }
};
