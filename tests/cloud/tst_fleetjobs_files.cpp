// The files the cloud services keep on this computer: stored configurations and logins, key
// pairs, per-worker certificates and terminal scripts, and the certificate package of a launch.
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/instance_files_mgr.h"
#include "zelvorantcore/cloud/key_pair_mgr.h"
#include "zelvorantcore/cloud/session_mgr.h"

#include "../testsupport/scripted_cloud_provider.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QTest>

namespace {

// A missing file counts as false, so a file that was never written cannot pass for a protected
// one. The owner's rights do not matter: mode 0600 and a script with 0700 pass, while 0640 fails
// on the group's read right.
bool user_only(const QString &path)
{
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                            | QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    return QFileInfo::exists(path) && !(QFile::permissions(path) & others);
}

// A file that cannot be opened reads as an empty string, so the comparisons with expected text
// fail instead of the test crashing.
QString read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// The cases write real files through the managers and read them back. They share the stored
// configurations and the key folder, which init() clears, so no case depends on what another left
// there.
class TstFleetJobsFiles : public QObject
{
    Q_OBJECT

private slots:
    // The test home outlives a run: every case starts without stored files.
    void init()
    {
        // The result is not checked, because there is no such file on a first run.
        QFile::remove(CloudStore::file_path());
        QVERIFY(QDir(KeyPairManager::default_key_pairs_dir()).removeRecursively());
    }
    void cleanup() { set_cloud_provider({}); }

    void configurations_are_stored_for_the_user_only()
    {
        CloudConfManager manager;
        CloudConf conf;
        conf.name = QStringLiteral("team");
        conf.cloud_region = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
        auto auth = std::make_shared<AWSCloudAuth>();
        auth->access_key = QStringLiteral("AKIAEXAMPLE");
        auth->secret_key = QStringLiteral("s3cret");
        conf.cloud_auth = auth;
        // The flag says whether the configuration becomes the default; the second save sets it, so
        // "mine" takes that place.
        QVERIFY(manager.save_cloud_config(conf, false).success);
        CloudConf second = conf;
        second.name = QStringLiteral("mine");
        QVERIFY(manager.save_cloud_config(second, true).success);
        // The file holds secret keys in readable form, so neither the group nor others may have
        // any right on it.
        QVERIFY(user_only(CloudStore::file_path()));

        const QList<CloudConfPtr> stored = manager.get_cloud_config_list();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(manager.get_default_cloud_conf()->name, QStringLiteral("mine"));
        QCOMPARE(stored.first()->cloud_region->name, QStringLiteral("eu-west-1"));
        QCOMPARE(std::dynamic_pointer_cast<AWSCloudAuth>(stored.first()->cloud_auth)->secret_key, QStringLiteral("s3cret"));

        QVERIFY(manager.delete_cloud_config(*manager.get_default_cloud_conf()).success);
        // Deleting the default passes that role to the one left, although "team" was saved without
        // the flag.
        QCOMPARE(manager.get_default_cloud_conf()->name, QStringLiteral("team"));
        // "mine" was the default just deleted, so deleting it a second time has to report a
        // failure.
        QVERIFY(!manager.delete_cloud_config(second).success);

        // A damaged file reads as no configurations and is replaced by the next save.
        QFile damaged(CloudStore::file_path());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("{ not json");
        damaged.close();
        QVERIFY(manager.get_cloud_config_list().isEmpty());
        QVERIFY(manager.save_cloud_config(conf, true).success);
        QCOMPARE(manager.get_cloud_config_list().size(), 1);
    }

    void aws_profiles()
    {
        // The profiles are written under the home folder and replace what is there, so the run
        // needs a home of its own.
        QVERIFY(QDir().mkpath(QDir::home().filePath(QStringLiteral(".aws"))));
        QFile credentials(QDir::home().filePath(QStringLiteral(".aws/credentials")));
        QVERIFY(credentials.open(QIODevice::WriteOnly));
        // The profile "half" has a key id but no secret. It still appears in the list of profiles
        // and is refused only when a configuration is made from it.
        credentials.write("[default]\naws_access_key_id = A\naws_secret_access_key = B\n[half]\naws_access_key_id = C\n");
        credentials.close();
        QFile config(QDir::home().filePath(QStringLiteral(".aws/config")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // The region comes from this second file, joined to the credentials by the profile name.
        config.write("[default]\nregion = us-east-2\n");
        config.close();

        CloudConfManager manager;
        QCOMPARE(manager.list_profiles(), (QStringList{"default", "half"}));
        const CloudConfPtr conf = manager.from_profile(QStringLiteral("default"));
        QCOMPARE(conf->cloud_region->name, QStringLiteral("us-east-2"));
        // The keys stay in the profile.
        QCOMPARE(std::dynamic_pointer_cast<AWSCloudAuth>(conf->cloud_auth)->profile_name, QStringLiteral("default"));
        QVERIFY(std::dynamic_pointer_cast<AWSCloudAuth>(conf->cloud_auth)->secret_key.isEmpty());
        QVERIFY_THROWS_EXCEPTION(ZLVError, manager.from_profile(QStringLiteral("half")));
        QVERIFY_THROWS_EXCEPTION(ZLVError, manager.from_profile(QStringLiteral("absent")));
    }

    void key_pairs_are_made_once_and_stay_in_their_folder()
    {
        const auto cloud = ScriptedCloudProvider::install();
        const CloudRegionPtr region = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
        const QString dir = KeyPairManager::default_key_pairs_dir();
        KeyPairManager manager(dir);
        // The user name holds slashes, parent folders and a space, and it goes into the key's
        // name. The checks below require that the file still lands directly in the key folder.
        const auto made = manager.get_latest_key_pair_name_and_path(region, {}, QStringLiteral("../../ana smith"));
        QVERIFY(made.created);
        QCOMPARE(QFileInfo(made.full_path).absolutePath(), QDir(dir).absolutePath());
        QVERIFY(made.name.startsWith(QStringLiteral("zlv-eu-west-1-")));
        QVERIFY(!made.name.contains(QLatin1Char('/')));
        QVERIFY(user_only(made.full_path));
        // The scripted key text contains the name of its pair, which shows that the file holds
        // what the cloud returned for this very name.
        QVERIFY(read(made.full_path).contains(made.name));

        const auto again = manager.get_latest_key_pair_name_and_path(region, {}, QStringLiteral("../../ana smith"));
        QVERIFY(!again.created);
        QCOMPARE(again.full_path, made.full_path);
        // Counted over both requests: the second one finds the stored file and asks the cloud for
        // nothing.
        QCOMPARE(cloud->count(QStringLiteral("create_key_pair")), 1);

        set_cloud_provider({});
        // A new user has no stored key, so one would have to be made, and that cannot be done
        // without a provider.
        QVERIFY_THROWS_EXCEPTION(ZLVError, manager.get_latest_key_pair_name_and_path(region, {}, QStringLiteral("bo")));
    }

    void instance_files_and_terminal_scripts()
    {
        InstanceFilesManager files;
        const QString uuid = QStringLiteral("0f3c2a8e-1111-4222-8333-444455556666");
        // Has to come before the terminal script, which uses the key path saved here. The
        // apostrophe in that path tests the quoting.
        files.save_certificates(uuid, QStringLiteral("ROOT"), QStringLiteral("USER"), QStringLiteral("/keys/it's.pem"));
        const QDir folder(files.instance_folder(uuid));
        QCOMPARE(read(folder.filePath(QStringLiteral("app_user.pem"))), QStringLiteral("USER"));
        QVERIFY(user_only(folder.filePath(QStringLiteral("srv_rootCA.pem"))));

        const QString ssh = files.save_ssh_connection_file(uuid, QStringLiteral("ec2-1-2-3-4.compute.example.com"), false);
        // Inside single quotes the shell has no escape, so the apostrophe is written as: close the
        // quote, an escaped apostrophe, open the quote again. The path it's.pem thus becomes
        // it'\''s.pem.
        QCOMPARE(read(ssh), QStringLiteral("#!/bin/sh\nexec ssh -i '/keys/it'\\''s.pem' ubuntu@ec2-1-2-3-4.compute.example.com\n"));
        QVERIFY(QFile::permissions(ssh) & QFileDevice::ExeOwner);
        QVERIFY(user_only(ssh));

        // A local worker has no host to log in to, so its script changes to the worker's home
        // folder and opens a shell there.
        const QString local = files.save_ssh_connection_file(uuid, {}, true);
        QVERIFY(read(local).contains(uuid + QStringLiteral("/home' && exec")));

        // Nothing from outside becomes part of a command or a path.
        QVERIFY_THROWS_EXCEPTION(ZLVError, files.save_ssh_connection_file(uuid, QStringLiteral("host; rm -rf ~"), false));
        // The id names a folder, so one with path parts in it is refused before anything is
        // written.
        QVERIFY_THROWS_EXCEPTION(ZLVError, files.save_certificates(QStringLiteral("../../etc"), {}, {}, {}));
    }

    void certificate_package()
    {
        const SSLSessionManager::FinalPackage package = SSLSessionManager().get_final_package();
        const QList<QSslCertificate> server = QSslCertificate::fromData(package.srv_crt.toUtf8());
        const QList<QSslCertificate> root = QSslCertificate::fromData(package.srv_rootCA_pem.toUtf8());
        const QList<QSslCertificate> app = QSslCertificate::fromData(package.app_user_pem.toUtf8());
        QCOMPARE(server.size(), 1);
        QCOMPARE(root.size(), 1);
        // The app's text holds a certificate and its private key together. fromData reads only
        // certificates, so the count is one.
        QCOMPARE(app.size(), 1);
        // The server's and the app's certificates both have to name the root of the same package
        // as their issuer.
        QCOMPARE(server.first().issuerInfo(QSslCertificate::CommonName), root.first().subjectInfo(QSslCertificate::CommonName));
        QCOMPARE(app.first().issuerInfo(QSslCertificate::CommonName), root.first().subjectInfo(QSslCertificate::CommonName));
        QVERIFY(package.srv_key.contains(QStringLiteral("PRIVATE KEY")));
        QVERIFY(package.app_user_pem.contains(QStringLiteral("PRIVATE KEY")));
        // The app gets the same root as the server, so each side can check the other's certificate
        // against it.
        QCOMPARE(package.app_ca_crt, package.srv_rootCA_pem);
        // Each launch gets its own authority.
        QVERIFY(SSLSessionManager().get_final_package().srv_rootCA_pem != package.srv_rootCA_pem);
    }
};

// Runs these tests apart from those of the jobs and returns zero when all passed.
int run_tst_fleetjobs_files(int argc, char **argv)
{
    TstFleetJobsFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleetjobs_files.moc"
