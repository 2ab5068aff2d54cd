// A real zlv-worker's own Dask cluster (no scheduler set), attacked from outside the token:
// another local user connects to its scheduler, nannies and workers to run code as the worker's
// user, or makes Dask's default scratch folders first where the worker's Python would make them,
// and its process tree is searched for ports open beyond this machine.
#include "../testsupport/dask_cluster.h"
#include "../testsupport/other_user.h"
#include "../testsupport/reachable_temp.h"
#include "../testsupport/real_worker.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_def_models.h"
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

#include <sys/stat.h>
#include <unistd.h>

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

// Dask's default scratch folders in `temp` for the user of this test, older and newer Dask's
// names: <temp>/dask-worker-space, and -<uid> where another user holds that one.
QStringList default_scratch_folders(const QString &temp)
{
    QStringList folders;
    for (const QString &name : {QStringLiteral("dask-worker-space"), QStringLiteral("dask-scratch-space")})
        folders << QDir(temp).filePath(name) << QDir(temp).filePath(name + QLatin1Char('-') + QString::number(::geteuid()));
    return folders;
}

// What the folder holds, hidden entries included.
QStringList entries_of(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Python that prints, for the client `c` of a cluster, the folders its scheduler (where this
// Dask gives it one), nannies and workers keep their files in, the workers' temporary folder,
// and their module path: one "PLACE <what> <path>" line each.
const char *const PLACES =
    "import sys\n"
    "def places(c):\n"
    "    def of_worker(dask_worker):\n"
    "        import tempfile\n"
    "        return [dask_worker.local_directory, tempfile.gettempdir()] + [p for p in sys.path if p]\n"
    "    def of_nanny(dask_worker):\n"
    "        return [dask_worker.local_directory]\n"
    "    def of_scheduler(dask_scheduler):\n"
    "        return [p for p in [getattr(dask_scheduler, 'local_directory', None)] if p]\n"
    "    for what, found in (('worker', c.run(of_worker)), ('nanny', c.run(of_nanny, nanny=True))):\n"
    "        for address, paths in found.items():\n"
    "            for path in paths:\n"
    "                print('PLACE', what, path, flush=True)\n"
    "    for path in c.run_on_scheduler(of_scheduler):\n"
    "        print('PLACE scheduler', path, flush=True)\n";

// The paths of the "PLACE <what> <path>" lines, each with its kind.
QList<std::pair<QString, QString>> places_in(const QByteArray &out)
{
    QList<std::pair<QString, QString>> found;
    static const QRegularExpression place(QStringLiteral("^PLACE (\\S+) (.+)$"), QRegularExpression::MultilineOption);
    for (auto it = place.globalMatch(QString::fromUtf8(out)); it.hasNext();) {
        const auto match = it.next();
        found << std::pair{match.captured(1), match.captured(2).trimmed()};
    }
    return found;
}

// `path` is `folder` or inside it.
bool inside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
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
    // The worker's system temporary folder (its TMPDIR), open to all and sticky like /tmp: the
    // other user made Dask's default scratch folders there, open to all, before the worker's
    // cluster started.
    QTemporaryDir _system_temp{reachable_temp_template(QStringLiteral("zlv-system-temp"))};
    QStringList _made_first;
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
        _other = std::make_unique<OtherUser>();
        QVERIFY(_system_temp.isValid());
        QVERIFY(::chmod(QFile::encodeName(_system_temp.path()).constData(), 01777) == 0);
        if (_other->available()) {
            const QStringList folders = default_scratch_folders(_system_temp.path());
            const OtherUser::Run made = _other->run(QStringLiteral("python3"),
                                                    QStringList{QStringLiteral("-c"),
                                                                QStringLiteral("import os, sys\n"
                                                                               "for folder in sys.argv[1:]:\n"
                                                                               "    os.mkdir(folder)\n"
                                                                               "    os.chmod(folder, 0o777)\n")}
                                                        + folders);
            QVERIFY2(made.finished && made.exit_code == 0, made.err.constData());
            _made_first = folders;
        }
        _worker = std::make_unique<RealWorker>(
            "0123456789abcdef0123456789abcdef", QString(),
            QStringList{QStringLiteral("--dask-workers"), QStringLiteral("2"), QStringLiteral("--dask-memory-limit"),
                        QStringLiteral("400MB")},
            QStringList{QStringLiteral("TMPDIR=") + _system_temp.path()});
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

    // Another user made Dask's default scratch folders first, open to all, where the cluster's
    // Python would make them: had a nanny or worker taken one, that user could swap each
    // worker's folder, first on its module path, for modules of its own. The DASK run worked; the
    // scheduler, nannies and workers keep their files (and the workers their temporary files) in
    // the cluster's folder in the worker's private temporary folder, and left nothing in those.
    void the_cluster_keeps_out_of_scratch_folders_another_user_made()
    {
        if (!_other->available())
            QSKIP(qPrintable(_other->why_not()));
        const QString folder = own_dask::folder(_worker->process.processId());
        QVERIFY(!folder.isEmpty());
        QVERIFY2(inside(folder, _system_temp.path()), qPrintable(folder));
        QProcess probe;
        DaskCluster::own_group(probe);
        probe.start(PyRunner::python_program(),
                    {QStringLiteral("-c"), own_dask::client_prelude() + QString::fromLatin1(PLACES)
                                               + QStringLiteral("c = own_client(sys.argv[1])\n"
                                                                "places(c)\n"
                                                                "c.close()\n"),
                     folder});
        QVERIFY(probe.waitForFinished(180000));
        const QByteArray out = probe.readAll();
        QVERIFY2(probe.exitCode() == 0, out.right(3000).constData());
        const auto places = places_in(out);
        QSet<QString> kinds;
        for (const auto &[what, path] : places) {
            kinds.insert(what);
            for (const QString &made : std::as_const(_made_first))
                QVERIFY2(!inside(path, made), qPrintable(what + QLatin1Char(' ') + path));
            // The folders of its files, and every folder of the workers' module path in the
            // temporary folder another user shares.
            if (what != QLatin1String("worker") || inside(path, _system_temp.path()))
                QVERIFY2(inside(path, folder), qPrintable(what + QLatin1Char(' ') + path));
        }
        QVERIFY2(kinds.contains(QStringLiteral("worker")) && kinds.contains(QStringLiteral("nanny")), out.right(3000).constData());
        for (const QString &made : std::as_const(_made_first))
            QVERIFY2(entries_of(made).isEmpty(), qPrintable(made + QStringLiteral(": ") + entries_of(made).join(QLatin1Char(' '))));
    }

    // The exported Dask script, run without a scheduler, starts a cluster of its own: it too
    // keeps its files in a private folder of its own, never in the folders another user made
    // first, and removes that folder when it ends.
    void an_exported_scripts_cluster_keeps_out_of_scratch_folders_another_user_made()
    {
        if (!_other->available())
            QSKIP(qPrintable(_other->why_not()));
        GenerateCodeRequest request;
        request.engine = ZLVEng::DASK;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("people");
        request.export_name = QStringLiteral("scratch");
        const auto generated = api_manager_glbl().get_response(request, _client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QString script = QDir(_worker->home()).filePath(QStringLiteral("exports/scratch/people.py"));
        QVERIFY(QFile::exists(script));
        const QString csv = _planted.filePath(QStringLiteral("script.csv"));
        QProcess python;
        DaskCluster::own_group(python);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), _system_temp.path());
        python.setProcessEnvironment(environment);
        python.start(PyRunner::python_program(),
                     {QStringLiteral("-c"),
                      QString::fromLatin1(PLACES)
                          + QStringLiteral("import importlib.util, os, stat\n"
                                           "spec = importlib.util.spec_from_file_location('people', sys.argv[1])\n"
                                           "m = importlib.util.module_from_spec(spec)\n"
                                           "sys.modules['people'] = m\n"
                                           "spec.loader.exec_module(m)\n"
                                           "c = m.dask_client(None, 2, '400MB')\n"
                                           "places(c)\n"
                                           "own = list(c.run(lambda dask_worker: dask_worker.local_directory, nanny=True).values())[0]\n"
                                           "print('OWN', own, oct(stat.S_IMODE(os.lstat(own).st_mode)), flush=True)\n"
                                           "m.write_result(m.run(), sys.argv[2])\n"
                                           "m.close_client(c)\n"
                                           "print('LEFT', os.path.exists(own), flush=True)\n"),
                      script, csv});
        QVERIFY(python.waitForFinished(240000));
        const QByteArray out = python.readAll();
        QVERIFY2(python.exitCode() == 0, out.right(3000).constData());
        static const QRegularExpression own_line(QStringLiteral("^OWN (\\S+) (\\S+)$"), QRegularExpression::MultilineOption);
        const auto own = own_line.match(QString::fromUtf8(out));
        QVERIFY2(own.hasMatch(), out.right(3000).constData());
        // The nannies' folder: one of the cluster's own, for this user alone.
        const QString own_folder = own.captured(1);
        const auto places = places_in(out);
        QSet<QString> kinds;
        for (const auto &[what, path] : places) {
            kinds.insert(what);
            for (const QString &made : std::as_const(_made_first))
                QVERIFY2(!inside(path, made), qPrintable(what + QLatin1Char(' ') + path));
            if (what != QLatin1String("worker") || inside(path, _system_temp.path()))
                QVERIFY2(inside(path, own_folder), qPrintable(what + QLatin1Char(' ') + path));
        }
        QVERIFY2(inside(own_folder, _system_temp.path()) && own_folder != _system_temp.path(), qPrintable(own_folder));
        QCOMPARE(own.captured(2), QStringLiteral("0o700"));
        QVERIFY2(kinds.contains(QStringLiteral("worker")) && kinds.contains(QStringLiteral("nanny")), out.right(3000).constData());
        QVERIFY2(out.contains("LEFT False"), out.right(3000).constData());
        QFile result(csv);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), QByteArray("id,city\n2,Oslo\n3,Pune\n"));
        for (const QString &made : std::as_const(_made_first))
            QVERIFY2(entries_of(made).isEmpty(), qPrintable(made + QStringLiteral(": ") + entries_of(made).join(QLatin1Char(' '))));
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
