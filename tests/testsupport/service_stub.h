#pragma once

// The loopback stand-in of the Kubernetes-based service (service_stub/zlv_service_stub.py),
// started for a test and stopped with the fixture (or with the test process).

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

struct ServiceStub
{
    QTemporaryDir dir;
    QProcess process;
    int port = 0;

    // `arguments` go to the stub as given (e.g. {"--user", "a@b.c:pw"}).
    explicit ServiceStub(const QStringList &arguments = {})
    {
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral("python3"),
                      QStringList{script_path(), QStringLiteral("--log"), log_path()} + arguments);
        if (!process.waitForStarted())
            qFatal("cannot start the service stub");
        QByteArray line;
        while (!line.endsWith('\n')) {
            if (!process.waitForReadyRead(20000))
                qFatal("the service stub did not say its port");
            line += process.readAllStandardOutput();
        }
        port = line.trimmed().mid(5).toInt();
    }
    ~ServiceStub()
    {
        process.kill();
        process.waitForFinished();
    }

    // "http://127.0.0.1:<port>"; host() leaves the scheme out, as a user types it.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    QString log_path() const { return dir.filePath(QStringLiteral("stub.log")); }

    static QString script_path()
    {
        return qEnvironmentVariable("ZLV_TEST_SOURCE_DIR") + QStringLiteral("/tests/testsupport/service_stub/zlv_service_stub.py");
    }
};
