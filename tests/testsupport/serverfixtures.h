/*
 * Starts throw-away processes for tests and hands out what is needed to reach them. The
 * constructors of S3Server, PgServer and MariaServer follow one sequence: find the programs,
 * prepare the folder, pick a port, start the process, wait until the port accepts a connection. A
 * step that fails writes `skip_reason` and ends the constructor, so the connection details are of
 * use only while that string is empty. Their destructors call stop(), which copes with a process
 * that was not started. WorkerSession instead installs its transport in the global API manager, so
 * two sessions must not overlap.
 */
#pragma once

#include "../testsupport/real_worker.h"
#include "../testsupport/reachable_temp.h"

// Servers the worker tests talk to, each started on loopback in a temporary folder and stopped
// when its object goes: a zlv-worker, an S3-compatible server, PostgreSQL and MariaDB. A server
// that cannot start here leaves `skip_reason` set; the tests then skip with it.

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace fixtures {

// A preview's CSV text as its lines.
inline QStringList csv_lines(const QString &csv)
{
    // Skipping empty parts drops the piece after a final newline, so "a\n1\n" gives two lines and
    // not three. Blank lines inside the text vanish as well.
    return csv.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Binding to port 0 lets the system choose an unused port. The probe closes when the function
// returns, which frees the number for the server to bind, so the constructors ask for it shortly
// before they start their process.
inline quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool wait_for_port(quint16 port, int msec)
{
    // `waited` counts the pauses and not the time spent connecting: 20000 ms means 100 attempts,
    // and a refused connection on loopback returns at once. An attempt that hangs can add up to
    // 200 ms to its round.
    for (int waited = 0; waited < msec; waited += 200) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(200);
    }
    return false;
}

// Runs a program to its end; false (with its output in `log`) when it fails.
inline bool run(const QString &program, const QStringList &arguments, QString *log, int msec = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished() is false both on a timeout and when the program could not be started. The
    // state check below tells them apart: only a process that still runs is killed, and it is
    // waited for so that no QProcess is destroyed while its child is alive.
    const bool ok = process.waitForFinished(msec) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    // The log is written on success too. It keeps the last 600 characters, where a failing tool
    // usually names its error, so that a skip message stays readable.
    if (log)
        *log = QString::fromLocal8Bit(process.readAll()).right(600);
    return ok;
}

// Database servers refuse to run as root: there they run as their packages' own user.
inline QStringList as_service_user(const QString &user, const QString &folder, QString program)
{
    // The result is a command line whose first entry is the program to start and whose rest are
    // its leading arguments. Without root that is just {program}; as root, for user "mysql", it is
    // {runuser, -u, mysql, --, program}. Callers take the first entry off and append their own
    // arguments to what remains.
    if (::geteuid() != 0)
        return {program};
    // The recursive chown reaches only what exists by now, so files the server must read have to
    // be written into the folder before this call.
    run(QStringLiteral("chown"), {QStringLiteral("-R"), user, folder}, nullptr);
    return {QStringLiteral("runuser"), QStringLiteral("-u"), user, QStringLiteral("--"), program};
}

// Where a server's folder goes: as root the server runs as its package's user, who must reach it.
inline QString server_folder_template()
{
    return reachable_temp_template(QStringLiteral("zlv-server"));
}

// A server's own temporary folder, inside its folder: it never writes into the test's TMPDIR,
// which its user may not be allowed to enter.
inline QString server_tmp(const QTemporaryDir &dir, QProcess *process = nullptr)
{
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    if (process) {
        // An empty process environment means that the child inherits the test's. Inserting TMPDIR
        // into an empty one would replace that inheritance and leave the child without PATH, hence
        // the start from a full copy.
        QProcessEnvironment environment = process->processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment()
                                                                                  : process->processEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), tmp);
        process->setProcessEnvironment(environment);
    }
    return tmp;
}

// Runs a program to its end with TMPDIR set to `tmp`; false (with its output in `log`) when it
// fails.
inline bool run_in(const QString &tmp, const QString &program, const QStringList &arguments, QString *log)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmp);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The limit is fixed at two minutes; otherwise success, killing and the log work as in run().
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    if (log)
        *log = QString::fromLocal8Bit(process.readAll()).right(600);
    return ok;
}

// A server started by a test goes when the test process goes, even one that crashed.
inline void die_with_parent(QProcess &process)
{
    // The modifier runs in the child just before the program is executed, so it must be set before
    // start(). The kernel ties the signal to the thread that started the child: a fixture made on
    // a short-lived thread would lose its server when that thread ends.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

inline void stop(QProcess &process)
{
    // Covers a fixture that gave up before starting its server and a server that has already
    // ended.
    if (process.state() == QProcess::NotRunning)
        return;
    // SIGTERM lets a database shut down in order. Only after 20 seconds is it killed, so a
    // destructor can block for up to 25 seconds.
    process.terminate();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

inline QString find_program(const QString &name, const QStringList &folders = {})
{
    // The given folders come first and PATH is the fallback. With no folders the first search
    // already covers PATH.
    const QString found = QStandardPaths::findExecutable(name, folders);
    return found.isEmpty() ? QStandardPaths::findExecutable(name) : found;
}


// A worker that the client's requests go to, through the real websocket transport.
struct WorkerSession
{
    std::shared_ptr<WebsocketTransport> transport = std::make_shared<WebsocketTransport>();
    Worker worker;
    // Reads `worker.node`, so `worker` must stay declared above it: members are initialised in the
    // order of their declaration.
    WebsClientPtr client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));

    WorkerSession()
    {
        transport->set_default_timeout_msec(60000);
        // The manager is global, so from here on requests made anywhere in the process use this
        // transport.
        api_manager_glbl().set_transport(transport);
    }
    // Runs before the members are destroyed, so the manager lets go of the transport while the
    // worker and the client still exist.
    ~WorkerSession() { api_manager_glbl().set_transport({}); }

    std::shared_ptr<PreviewResponse> preview(const ConnConfPtr &conf) const
    {
        PreviewRequest request;
        request.conn_conf = conf;
        return api_manager_glbl().get_response(request, client);
    }
};

// The worker session a test class's tests share: the class makes it in initTestCase and drops
// it in cleanupTestCase.
struct SharedWorkerSession
{
    std::unique_ptr<WorkerSession> _session;

    // Both accessors dereference the pointer without a check, so they may be called only between
    // initTestCase and cleanupTestCase. The references they return end with the session.
    Worker &worker() { return _session->worker; }
    const WebsClientPtr &client() { return _session->client; }
};

// An S3-compatible server (the npm package s3rver, installed beside the build on first use).
struct S3Server
{
    // Used only for the first installation. A program that is already in the tools folder is taken
    // as it is, whatever its version.
    static constexpr const char *PACKAGE = "s3rver@3.7.1";
    static inline const QString BUCKET = QStringLiteral("zlv-test");
    // The server's own fixed keys.
    static inline const QString ACCESS_KEY = QStringLiteral("S3RVER");
    static inline const QString SECRET_KEY = QStringLiteral("S3RVER");

    // Declared before `process`, so the folder is removed only after the process object is gone.
    QTemporaryDir dir{server_folder_template()};
    QProcess process;
    quint16 port = 0;
    QString skip_reason;

    // With `log_requests` the server writes a line for each request it answered into log_path().
    explicit S3Server(bool log_requests = false)
    {
        const QString tools = QStringLiteral(ZLV_TEST_TOOLS_DIR);
        const QString program = QDir(tools).filePath(QStringLiteral("node_modules/s3rver/bin/s3rver.js"));
        const QString node = find_program(QStringLiteral("node"));
        if (node.isEmpty()) {
            skip_reason = QStringLiteral("Node.js is not installed (scripts/setup.sh installs it)");
            return;
        }
        QString log;
        if (!QFile::exists(program)) {
            const QString npm = find_program(QStringLiteral("npm"));
            // The conditions run from left to right: npm is started only if it was found, and the
            // program is looked for again afterwards, since a successful exit alone does not prove
            // that the script is where it is expected. The installation may take five minutes.
            if (npm.isEmpty()
                || !run(npm, {QStringLiteral("install"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                              QStringLiteral("--prefix"), tools, QString::fromLatin1(PACKAGE)},
                        &log, 300000)
                || !QFile::exists(program)) {
                skip_reason = QStringLiteral("s3rver could not be installed: %1").arg(log);
                return;
            }
        }
        port = free_port();
        die_with_parent(process);
        server_tmp(dir, &process);
        // Errors of the server appear among the test's own output, while its standard output goes
        // to the log or is discarded.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(log_requests ? log_path() : QProcess::nullDevice());
        // s3rver's continuation tokens use a cipher newer OpenSSL keeps among its legacy ones.
        QStringList args{QStringLiteral("--openssl-legacy-provider"), program, QStringLiteral("-d"), dir.filePath(QStringLiteral("buckets")), QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(port), QStringLiteral("--configure-bucket"), BUCKET};
        // Without this flag the server prints its request lines, which is what fills log_path().
        if (!log_requests)
            args << QStringLiteral("--silent");
        process.start(node, args);
        // waitForStarted() only tells that node was launched; the open port tells that the script
        // got as far as listening.
        if (!process.waitForStarted(10000) || !wait_for_port(port, 20000))
            skip_reason = QStringLiteral("s3rver did not start on port %1").arg(port);
    }
    ~S3Server() { stop(process); }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QString log_path() const { return dir.filePath(QStringLiteral("requests.log")); }
    // The ids of the multipart uploads the server holds open, as its store keeps them.
    QStringList open_uploads() const
    {
        QStringList ids;
        // The search is not recursive: it sees the folders directly inside the bucket. Hidden ones
        // must be asked for, or a store folder whose name begins with a dot would be missed. If
        // the bucket folder does not exist, the result is empty.
        QDirIterator it(dir.filePath(QStringLiteral("buckets/") + BUCKET), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString folder = it.next();
            // Each subfolder of the uploads folder is one open upload, and its name is the id.
            if (it.fileName().endsWith(QLatin1String("uploads")))
                ids << QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        }
        return ids;
    }
    // A connection to the test bucket, naming `keys`.
    std::shared_ptr<S3ConnConf> conn_conf(const QStringList &keys = {}) const
    {
        auto c = std::make_shared<S3ConnConf>();
        c->s3_bucket = BUCKET;
        // The endpoint contains the port chosen in the constructor, so a configuration made from a
        // skipped fixture leads nowhere.
        c->s3_endpoint_url = endpoint();
        c->aws_access_key_id = ACCESS_KEY;
        c->aws_secret_access_key = SECRET_KEY;
        c->s3_keys = keys;
        return c;
    }
};

// A throw-away PostgreSQL cluster with the user "zlv" (password below) and the database "zlvdb".
struct PgServer
{
    static inline const QString PASSWORD = QStringLiteral("pg-Secret-4711");
    QTemporaryDir dir{server_folder_template()};
    QProcess process;
    quint16 port = 0;
    QString skip_reason;

    PgServer()
    {
        QStringList bin_folders;
        // These folders are usually not on PATH. They are listed in name order and the first match
        // wins, so with 14 and 16 installed in full all three programs come from 14. If the parent
        // folder is missing, the list is empty and PATH alone is searched.
        for (const QString &version : QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            bin_folders << QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        const QString initdb = find_program(QStringLiteral("initdb"), bin_folders);
        const QString postgres = find_program(QStringLiteral("postgres"), bin_folders);
        const QString psql = find_program(QStringLiteral("psql"), bin_folders);
        if (initdb.isEmpty() || postgres.isEmpty() || psql.isEmpty()) {
            skip_reason = QStringLiteral("PostgreSQL is not installed (scripts/setup.sh installs it)");
            return;
        }
        // The folder holds the password file and the server's socket, so only its owner may enter.
        // As root, the chown below makes the service user that owner.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile pw(dir.filePath(QStringLiteral("pw")));
        pw.open(QIODevice::WriteOnly);
        pw.write(PASSWORD.toUtf8());
        // Closing flushes the password to disk before initdb reads it. The file and the temporary
        // folder are both made before as_service_user(), so its chown covers them.
        pw.close();
        QString log;
        const QString tmp = server_tmp(dir);
        QStringList init = as_service_user(QStringLiteral("postgres"), dir.path(), initdb);
        // Both arguments work on the same list, and their order of evaluation does not matter:
        // takeFirst() removes the front, << appends at the end and yields the list itself. As root
        // the program is runuser and the arguments are -u postgres -- initdb -D and so on.
        if (!run_in(tmp, init.takeFirst(), init << QStringLiteral("-D") << data() << QStringLiteral("-U") << QStringLiteral("zlv")
                                        << QStringLiteral("--auth=scram-sha-256") << QStringLiteral("--pwfile=") + pw.fileName()
                                        << QStringLiteral("-E") << QStringLiteral("UTF8"),
                 &log)) {
            skip_reason = QStringLiteral("initdb failed: %1").arg(log);
            return;
        }
        port = free_port();
        QStringList start = as_service_user(QStringLiteral("postgres"), dir.path(), postgres);
        die_with_parent(process);
        server_tmp(dir, &process);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(dir.filePath(QStringLiteral("log")));
        // The socket goes into the fixture's folder, because the default folder may be missing or
        // closed to this user. Over TCP the server listens on loopback only.
        process.start(start.takeFirst(), start << QStringLiteral("-D") << data() << QStringLiteral("-p") << QString::number(port)
                                               << QStringLiteral("-k") << dir.path() << QStringLiteral("-c")
                                               << QStringLiteral("listen_addresses=127.0.0.1"));
        if (!process.waitForStarted(10000) || !wait_for_port(port, 60000)) {
            skip_reason = QStringLiteral("PostgreSQL did not start on port %1").arg(port);
            return;
        }
        // The port answers a moment before the server takes connections.
        QProcess create;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // psql takes the password from the environment and so does not stop to prompt for it.
        environment.insert(QStringLiteral("PGPASSWORD"), PASSWORD);
        create.setProcessEnvironment(environment);
        create.setProcessChannelMode(QProcess::MergedChannels);
        // Up to 50 attempts with a pause of 200 ms give the server at least ten seconds to get
        // ready. The first success leaves the constructor with `skip_reason` empty; otherwise the
        // log of the last attempt goes into it. The command connects to the database "postgres",
        // which initdb creates, since "zlvdb" does not exist yet.
        for (int attempt = 0; attempt < 50; ++attempt) {
            create.start(psql, {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                                QStringLiteral("-U"), QStringLiteral("zlv"), QStringLiteral("-d"), QStringLiteral("postgres"),
                                QStringLiteral("-c"), QStringLiteral("CREATE DATABASE zlvdb")});
            if (create.waitForFinished(30000) && create.exitCode() == 0)
                return;
            log = QString::fromLocal8Bit(create.readAll());
            QThread::msleep(200);
        }
        skip_reason = QStringLiteral("The test database could not be made: %1").arg(log);
    }
    ~PgServer() { stop(process); }
    QString data() const { return dir.filePath(QStringLiteral("data")); }
};

// A throw-away MariaDB server with the user "zlv" (password below) and the database "zlvdb".
struct MariaServer
{
    static inline const QString PASSWORD = QStringLiteral("my-Secret-0815");
    QTemporaryDir dir{server_folder_template()};
    QProcess process;
    quint16 port = 0;
    QString skip_reason;

    MariaServer()
    {
        // mariadbd often lies here, outside an ordinary user's PATH.
        const QStringList sbin{QStringLiteral("/usr/sbin")};
        const QString install = find_program(QStringLiteral("mariadb-install-db"));
        const QString server = find_program(QStringLiteral("mariadbd"), sbin);
        const QString client = find_program(QStringLiteral("mariadb"));
        if (install.isEmpty() || server.isEmpty() || client.isEmpty()) {
            skip_reason = QStringLiteral("MariaDB is not installed (scripts/setup.sh installs it)");
            return;
        }
        QString log;
        const QString tmp = server_tmp(dir);
        QStringList init = as_service_user(QStringLiteral("mysql"), dir.path(), install);
        // --no-defaults has to be the first option; it keeps the machine's own configuration files
        // out. The "normal" authentication method gives root an empty password, which the client
        // call at the end relies on, whichever system user runs the test.
        if (!run_in(tmp, init.takeFirst(), init << QStringLiteral("--no-defaults") << QStringLiteral("--datadir=") + data()
                                        << QStringLiteral("--tmpdir=") + tmp
                                        << QStringLiteral("--auth-root-authentication-method=normal")
                                        << QStringLiteral("--skip-test-db"),
                 &log)) {
            skip_reason = QStringLiteral("mariadb-install-db failed: %1").arg(log);
            return;
        }
        port = free_port();
        QStringList start = as_service_user(QStringLiteral("mysql"), dir.path(), server);
        die_with_parent(process);
        server_tmp(dir, &process);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(dir.filePath(QStringLiteral("log")));
        // Socket, temporary folder and pid file all lie in the fixture's folder, so this server
        // does not collide with a MariaDB that is already installed and running.
        process.start(start.takeFirst(), start << QStringLiteral("--no-defaults") << QStringLiteral("--datadir=") + data()
                                               << QStringLiteral("--socket=") + socket()
                                               << QStringLiteral("--tmpdir=") + tmp
                                               << QStringLiteral("--pid-file=") + dir.filePath(QStringLiteral("pid"))
                                               << QStringLiteral("--bind-address=127.0.0.1")
                                               << QStringLiteral("--port=%1").arg(port));
        if (!process.waitForStarted(10000) || !wait_for_port(port, 60000)) {
            skip_reason = QStringLiteral("MariaDB did not start on port %1").arg(port);
            return;
        }
        // Logs in as root through the socket. In the SQL text arg() replaces only %1; the '%' host
        // patterns have no digit after them and stay as they are, which lets "zlv" connect from
        // any host.
        if (!run(client, {QStringLiteral("--no-defaults"), QStringLiteral("--socket=") + socket(), QStringLiteral("-u"),
                          QStringLiteral("root"), QStringLiteral("-e"),
                          QStringLiteral("CREATE DATABASE zlvdb; CREATE USER 'zlv'@'%' IDENTIFIED BY '%1'; "
                                         "GRANT ALL ON zlvdb.* TO 'zlv'@'%';")
                              .arg(PASSWORD)},
                 &log))
            skip_reason = QStringLiteral("The test database could not be made: %1").arg(log);
    }
    ~MariaServer() { stop(process); }
    QString data() const { return dir.filePath(QStringLiteral("data")); }
    // The server and the client that sets up the database must be given the same path.
    QString socket() const { return dir.filePath(QStringLiteral("sock")); }
};

} // namespace fixtures
