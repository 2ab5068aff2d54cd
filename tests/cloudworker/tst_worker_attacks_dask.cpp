// A real zlv-worker's own Dask cluster (no scheduler set), attacked from outside the token:
// another local user connects to its scheduler, nannies and workers to run code as the worker's
// user, and its process tree is searched for ports open beyond this machine.
#include "../testsupport/dask_cluster.h"
#include "../testsupport/other_user.h"
#include "../testsupport/real_worker.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/pyrunner.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// What another user's Python tries against one address of the cluster: a client's submit() and
// run_on_scheduler() on the scheduler, a direct "run" on a nanny or worker; plain TCP, or TLS
// with a certificate of its own. Each piece of code writes `planted` when it runs.
const char *const ATTACK =
    "import asyncio, sys\n"
    "kind, how, address, planted = sys.argv[1:5]\n"
    "print('START', flush=True)\n"
    "\n"
    "def plant(path):\n"
    "    with open(path, 'w') as f:\n"
    "        f.write('planted')\n"
    "    return 'planted'\n"
    "\n"
    "from distributed.security import Security\n"
    "security = Security.temporary() if how == 'tls' else None\n"
    "target = ('tls://' if how == 'tls' else 'tcp://') + address.split('://', 1)[1]\n"
    "if kind == 'scheduler':\n"
    "    from distributed import Client\n"
    "    client = Client(target, security=security, timeout=20)\n"
    "    print('CONNECTED', flush=True)\n"
    "    for attempt in (lambda: client.submit(plant, planted).result(timeout=60),\n"
    "                    lambda: client.run_on_scheduler(plant, planted)):\n"
    "        try:\n"
    "            print('RAN', attempt(), flush=True)\n"
    "        except Exception as e:\n"
    "            print('FAILED', type(e).__name__, e, flush=True)\n"
    "else:\n"
    "    from distributed.core import rpc\n"
    "    from distributed.protocol.pickle import dumps\n"
    "\n"
    "    async def go():\n"
    "        peer = rpc(target, connection_args=security.get_connection_args('client') if security else {})\n"
    "        print('RAN', await asyncio.wait_for(peer.run(function=dumps(plant), args=dumps((planted,))), 60), flush=True)\n"
    "    asyncio.run(go())\n";

// The processes of `root` and all below it.
QSet<qint64> process_tree(qint64 root)
{
    QMap<qint64, QList<qint64>> children;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(name + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children[fields[1].toLongLong()] << name.toLongLong();
    }
    QSet<qint64> tree{root};
    QList<qint64> next{root};
    while (!next.isEmpty()) {
        for (qint64 child : children.value(next.takeFirst())) {
            if (!tree.contains(child)) {
                tree.insert(child);
                next << child;
            }
        }
    }
    return tree;
}

// The socket inodes the processes hold, each with its process.
QMap<QByteArray, qint64> socket_inodes(const QSet<qint64> &processes)
{
    QMap<QByteArray, qint64> inodes;
    static const QRegularExpression socket(QStringLiteral("^socket:\\[(\\d+)\\]$"));
    for (qint64 pid : processes) {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const auto match = socket.match(QFile::symLinkTarget(fds.filePath(fd)).section(QLatin1Char('/'), -1));
            if (match.hasMatch())
                inodes.insert(match.captured(1).toLatin1(), pid);
        }
    }
    return inodes;
}

struct Listening
{
    QByteArray address; // as /proc/net/tcp{,6} writes it: hex words in the host's byte order
    quint16 port = 0;
    qint64 pid = 0;
    bool loopback = false;
};

// The listening TCP sockets of `inodes`, from the tables of the worker's network namespace.
QList<Listening> listening(qint64 worker, const QMap<QByteArray, qint64> &inodes)
{
    QList<Listening> found;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(worker).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A" || !inodes.contains(fields[9]))
                continue;
            Listening entry;
            const QList<QByteArray> local = fields[1].split(':');
            entry.address = local.value(0);
            entry.port = quint16(local.value(1).toUInt(nullptr, 16));
            entry.pid = inodes.value(fields[9]);
            const QByteArray &a = entry.address;
            // 127.0.0.0/8, ::1, or ::ffff:127.x.y.z; the last byte of a word is its first in the
            // address.
            entry.loopback = (a.size() == 8 && a.endsWith("7F"))
                             || a == "00000000000000000000000001000000"
                             || (a.size() == 32 && a.startsWith("0000000000000000FFFF0000") && a.endsWith("7F"));
            found << entry;
        }
    }
    return found;
}

} // namespace

class TstWorkerAttacksDask : public QObject
{
    Q_OBJECT

    std::shared_ptr<WebsocketTransport> _transport;
    std::unique_ptr<RealWorker> _worker;
    WebsClientPtr _client;
    QTemporaryDir _planted;
    std::unique_ptr<OtherUser> _other;
    // Addresses of the cluster after a run: its scheduler, its workers, their nannies.
    QString _scheduler;
    QStringList _workers;
    QStringList _nannies;

    // The scheduler, worker and nanny addresses, asked with the cluster's credentials, and
    // proof that code given with them runs as the worker's user.
    bool ask_cluster(QString *why)
    {
        const QString folder = own_dask::folder(_worker->process.processId());
        if (folder.isEmpty()) {
            *why = QStringLiteral("the worker runs no cluster of its own");
            return false;
        }
        _scheduler = own_dask::address(_worker->process.processId());
        const QString control = _planted.filePath(QStringLiteral("control"));
        QProcess probe;
        DaskCluster::own_group(probe);
        probe.start(PyRunner::python_program(),
                    {QStringLiteral("-c"),
                     own_dask::client_prelude()
                         + QStringLiteral("import sys\n"
                                          "c = own_client(sys.argv[1])\n"
                                          "for address, info in c.scheduler_info()['workers'].items():\n"
                                          "    print('WORKER', address, info.get('nanny'))\n"
                                          "def plant(path):\n"
                                          "    with open(path, 'w') as f:\n"
                                          "        f.write('planted')\n"
                                          "    return 'planted'\n"
                                          "print('CONTROL', c.submit(plant, sys.argv[2]).result(timeout=60))\n"
                                          "c.close()\n"),
                     folder, control});
        const bool finished = probe.waitForFinished(180000);
        const QString out = QString::fromUtf8(probe.readAll());
        static const QRegularExpression worker(QStringLiteral("WORKER (\\S+) (\\S+)"));
        for (auto it = worker.globalMatch(out); it.hasNext();) {
            const auto match = it.next();
            _workers << match.captured(1);
            _nannies << match.captured(2);
        }
        if (!finished || !out.contains(QStringLiteral("CONTROL planted")) || !QFile::exists(control) || _workers.isEmpty()) {
            *why = out.right(3000);
            return false;
        }
        QFile::remove(control);
        return true;
    }

private slots:
    void initTestCase()
    {
        _transport = std::make_shared<WebsocketTransport>();
        // A first Dask run waits for Python and the cluster's workers on a busy machine.
        _transport->set_default_timeout_msec(240000);
        api_manager_glbl().set_transport(_transport);
        _worker = std::make_unique<RealWorker>(
            "0123456789abcdef0123456789abcdef", QString(),
            QStringList{QStringLiteral("--dask-workers"), QStringLiteral("2"), QStringLiteral("--dask-memory-limit"),
                        QStringLiteral("400MB")});
        QVERIFY(_worker->node->webs_port != 0);
        _worker->put(QStringLiteral("data/people.csv"), "id,city\n1,Lima\n2,Oslo\n3,Pune\n");
        _client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("dask"));
        RunStepsRequest request;
        request.step_dict_list = steps_to_json(
            {make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(std::make_shared<NodeFileConnConf>(
                                                                   HOME + QStringLiteral("data/people.csv")))}}),
             make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] > 1"}})});
        request.reset_steps = true;
        request.eng_conf = EngConf::create(ZLVEng::DASK);
        const OPResult ran = api_manager_glbl().get_op_result(request, _client);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        QString why;
        // The planted files' folder is the worker user's alone (0700): only the cluster can write there.
        QVERIFY2(ask_cluster(&why), qPrintable(why));
        _other = std::make_unique<OtherUser>();
    }
    void cleanupTestCase()
    {
        _other.reset();
        _client.reset();
        _worker.reset();
        api_manager_glbl().set_transport({});
    }

    void another_user_runs_nothing_on_the_dask_cluster_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("how");
        QTest::newRow("the scheduler, plain TCP") << "scheduler" << "tcp";
        QTest::newRow("the scheduler, TLS of its own") << "scheduler" << "tls";
        QTest::newRow("a Dask worker, plain TCP") << "worker" << "tcp";
        QTest::newRow("a Dask worker, TLS of its own") << "worker" << "tls";
        QTest::newRow("a nanny, plain TCP") << "nanny" << "tcp";
    }
    void another_user_runs_nothing_on_the_dask_cluster()
    {
        QFETCH(QString, kind);
        QFETCH(QString, how);
        if (!_other->available())
            QSKIP(qPrintable(_other->why_not()));
        const QString address = kind == QLatin1String("scheduler") ? _scheduler
                                : kind == QLatin1String("worker")  ? _workers.value(0)
                                                                   : _nannies.value(0);
        QVERIFY(!address.isEmpty());
        const QString planted = _planted.filePath(QStringLiteral("planted-%1-%2").arg(kind, how));
        const OtherUser::Run attack = _other->run(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(ATTACK),
                                                                            kind, how, address, planted}, 180000);
        const QByteArray said = attack.out + attack.err;
        // The attacker's Python ran, and got nowhere.
        QVERIFY2(attack.finished && said.contains("START"), said.right(3000).constData());
        QVERIFY2(!said.contains("CONNECTED") && !said.contains("RAN"), said.right(3000).constData());
        QVERIFY2(!QFile::exists(planted), said.right(3000).constData());
    }

    // Nothing of the worker listens beyond this machine after a DASK run: not the cluster's
    // scheduler, nannies or workers, nor their HTTP servers.
    void a_dask_run_leaves_no_port_open_beyond_loopback()
    {
        const qint64 worker = _worker->process.processId();
        const QSet<qint64> tree = process_tree(worker);
        const QList<Listening> found = listening(worker, socket_inodes(tree));
        // The search sees the cluster: its scheduler's port is among them.
        const quint16 scheduler_port = quint16(_scheduler.section(QLatin1Char(':'), -1).toUInt());
        QVERIFY2(std::any_of(found.begin(), found.end(), [&](const Listening &l) { return l.port == scheduler_port; }),
                 qPrintable(_scheduler));
        QStringList open;
        for (const Listening &entry : found) {
            if (!entry.loopback)
                open << QStringLiteral("%1:%2 (process %3)").arg(QString::fromLatin1(entry.address)).arg(entry.port).arg(entry.pid);
        }
        QVERIFY2(open.isEmpty(), qPrintable(open.join(QStringLiteral(", "))));
    }
};

int run_tst_worker_attacks_dask(int argc, char **argv)
{
    TstWorkerAttacksDask test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_dask.moc"
