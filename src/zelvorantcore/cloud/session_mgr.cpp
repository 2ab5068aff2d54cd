#include "session_mgr.h"

#include "zelvorantcore/base/core_def.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

static void run_openssl(const QDir &dir, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir.path());
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted(10000))
        throw ZLVError(QStringLiteral("The certificates for the Cloud Worker cannot be made: openssl is not installed."));
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw ZLVError(QStringLiteral("The certificates for the Cloud Worker cannot be made: ")
                       + QString::fromLocal8Bit(openssl.readAllStandardError()).trimmed());
}

static QString read_text(const QDir &dir, const QString &name)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("The certificates for the Cloud Worker cannot be read."));
    return QString::fromUtf8(file.readAll());
}

// A key and a certificate signed by the authority in ca.crt/ca.key.
static void make_signed(const QDir &dir, const QString &name, const QString &subject)
{
    run_openssl(dir, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                      QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"), subject});
    run_openssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                      QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                      QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("825"),
                      QStringLiteral("-out"), name + QStringLiteral(".crt")});
}

SSLSessionManager::FinalPackage SSLSessionManager::get_final_package()
{
    // The keys exist only in this folder (removed afterwards) and in the package.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw ZLVError(QStringLiteral("The certificates for the Cloud Worker cannot be made: no temporary folder."));
    QFile::setPermissions(scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QDir dir(scratch.path());
    run_openssl(dir, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                      QStringLiteral("-out"), QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("3650"),
                      QStringLiteral("-subj"), QStringLiteral("/CN=Zelvorant Cloud Worker CA")});
    make_signed(dir, QStringLiteral("srv"), QStringLiteral("/CN=zelvorant-cloud-worker"));
    make_signed(dir, QStringLiteral("app"), QStringLiteral("/CN=zelvorant-app"));
    FinalPackage package;
    package.srv_crt = read_text(dir, QStringLiteral("srv.crt"));
    package.srv_key = read_text(dir, QStringLiteral("srv.key"));
    package.app_ca_crt = read_text(dir, QStringLiteral("ca.crt"));
    package.srv_rootCA_pem = package.app_ca_crt;
    package.app_user_pem = read_text(dir, QStringLiteral("app.crt")) + read_text(dir, QStringLiteral("app.key"));
    return package;
}
