// Choosing the worker image tags that suit the client, and listing them from a registry.
#include "testclasses.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/container_helper.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// Answers every request on loopback with one fixed HTTP response.
class OneAnswerServer : public QObject
{
public:
    explicit OneAnswerServer(const QByteArray &status, const QByteArray &body)
    {
        // No port is given, so the system picks a free one; url() reads it back, and parallel runs
        // cannot collide on a fixed number.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this, status, body] {
            QTcpSocket *socket = server.nextPendingConnection();
            // The request is not parsed: path and headers make no difference to the answer. The
            // lambdas hold copies of status and body, so the constructor's arguments need not
            // outlive it.
            connect(socket, &QTcpSocket::readyRead, socket, [socket, status, body] {
                socket->readAll();
                socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // Closes only once the written bytes are sent, so the reply is not cut short.
                socket->disconnectFromHost();
            });
        });
    }
    QString url() const
    {
        return QStringLiteral("http://127.0.0.1:%1/v2/worker/tags/list").arg(server.serverPort());
    }
    // It lives in the test's thread, so it answers only while that thread handles events, which
    // must therefore happen during the lookup itself.
    QTcpServer server;
};

class TestContainerHelper : public QObject
{
    Q_OBJECT

private slots:
    void tagValidation_data();
    void tagValidation();
    void chooseTags_data();
    void chooseTags();
    void listTagsFromRegistry();
    void listTagsFailures_data();
    void listTagsFailures();
    void registryAddressWrittenIntoCoreConf();
    void cleanup();
};

void TestContainerHelper::tagValidation_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("valid");
    QTest::newRow("version") << "23.3.4" << true;
    QTest::newRow("latest") << "latest" << true;
    QTest::newRow("dash and underscore") << "23.3_rc-1" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << "23.3 4" << false;
    QTest::newRow("shell") << "1;rm -rf ~" << false;
    QTest::newRow("substitution") << "$(id)" << false;
    QTest::newRow("slash") << "../23" << false;
    QTest::newRow("colon") << "a:b" << false;
    // A pattern ending in $ can still match before a final newline, so this row demands that the
    // check covers the whole string.
    QTest::newRow("newline") << "23.3\n" << false;
    // U+0663 is a digit to Unicode-aware checks such as QChar::isDigit, yet only ASCII digits may
    // pass.
    QTest::newRow("non-ascii digit") << QString::fromUtf8("23.\u0663") << false;
    QTest::newRow("one character") << "7" << true;
    QTest::newRow("underscore first") << "_23" << true;
    QTest::newRow("128 characters") << QString(128, 'a') << true;
    QTest::newRow("129 characters") << QString(129, 'a') << false;
    // The first character has a narrower rule than the rest: full stop and hyphen are accepted
    // inside a tag, as in 23.3_rc-1, but not at its start, where an underscore is.
    QTest::newRow("full stop first") << ".23.3" << false;
    QTest::newRow("hyphen first") << "-23.3" << false;
}

void TestContainerHelper::tagValidation()
{
    QFETCH(QString, tag);
    QFETCH(bool, valid);
    QCOMPARE(ContainerHelper::is_valid_image_tag(tag), valid);
}

void TestContainerHelper::chooseTags_data()
{
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<QString>("suitable");
    QTest::addColumn<QString>("newer"); // empty: none

    QTest::newRow("no tags") << QStringList() << "latest" << "";
    // Parts compare as numbers: 10 beats 2, though as text 23.3.2 would sort after 23.3.10.
    QTest::newRow("newest patch of own minor")
        << QStringList{"23.3.1", "23.3.10", "23.3.2", "23.2.9"} << "23.3.10" << "";
    // The suitable tag may be older than the client: 23.3.1 is the only 23.3 tag here, so client
    // 23.3.3 gets it, while 23.4.2 is reported as newer.
    QTest::newRow("newer minor is offered")
        << QStringList{"23.3.1", "23.4.0", "23.4.2", "23.1.0"} << "23.3.1" << "23.4.2";
    QTest::newRow("newer major beats newer minor")
        << QStringList{"24.0.0", "23.9.9", "23.3.3"} << "23.3.3" << "24.0.0";
    // Without a tag of the client's own minor version the choice falls back to latest, not to the
    // nearest older one, 23.2.5.
    QTest::newRow("only older versions")
        << QStringList{"22.1.0", "23.2.5"} << "latest" << "";
    // 23.3.9-rc1 would outrank 23.3.4 if its suffix were merely cut off; the whole tag is skipped
    // instead.
    QTest::newRow("names and suffixes ignored")
        << QStringList{"latest", "23.3.9-rc1", "nightly", "23.3.4"} << "23.3.4" << "";
    // Both bad tags would win if only their leading numbers were read: 23.3.9 as suitable, 23.5.0
    // as newer.
    QTest::newRow("unsafe tags never chosen")
        << QStringList{"23.3.9;id", "23.5.0 x", "23.3.4"} << "23.3.4" << "";
}

void TestContainerHelper::chooseTags()
{
    QFETCH(QStringList, tags);
    QFETCH(QString, suitable);
    QFETCH(QString, newer);
    // Every row is judged against client version 23.3.3, so changing it changes what the expected
    // values mean.
    const auto [got_suitable, got_newer] = ContainerHelper::choose_image_tags(tags, "23.3.3");
    QCOMPARE(got_suitable, suitable);
    QCOMPARE(got_newer.value_or(QString()), newer);
}

void TestContainerHelper::listTagsFromRegistry()
{
    // The bare number 7 is dropped without failing the list, and the other tags keep the
    // registry's order.
    OneAnswerServer server("200 OK", R"({"name":"worker","tags":["23.3.1","23.4.0",7,"23.3.2"]})");
    QVERIFY(core_conf_glbl().set_container__image_tags_url(server.url()).success);
    ContainerHelper helper;
    QCOMPARE(helper.list_image_tags(), (QStringList{"23.3.1", "23.4.0", "23.3.2"}));
    const auto [suitable, newer] = helper.get_image_tags("23.3.3");
    QCOMPARE(suitable, QStringLiteral("23.3.2"));
    QCOMPARE(newer.value_or(QString()), QStringLiteral("23.4.0"));
}

void TestContainerHelper::listTagsFailures_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("url"); // empty: the test server's
    // A single blank, because an empty url column already stands for the test server's address.
    QTest::newRow("not configured") << QByteArray() << QByteArray() << " ";
    QTest::newRow("not http") << QByteArray() << QByteArray() << "file:///etc/passwd";
    QTest::newRow("server error") << QByteArray("500 Internal Server Error") << QByteArray("{}") << "";
    QTest::newRow("not json") << QByteArray("200 OK") << QByteArray("<html>") << "";
    QTest::newRow("no tag list") << QByteArray("200 OK") << QByteArray(R"({"tags":"x"})") << "";
}

void TestContainerHelper::listTagsFailures()
{
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, url);
    OneAnswerServer server(status, body);
    // The setter has to accept even the unusable addresses; the error is expected from the lookup.
    QVERIFY(core_conf_glbl().set_container__image_tags_url(url.isEmpty() ? server.url() : url).success);
    ContainerHelper helper;
    // A failed lookup throws. It must not look like an empty tag list, for which choose_image_tags
    // answers latest.
    QVERIFY_THROWS_EXCEPTION(ZLVError, helper.get_image_tags("23.3.3"));
}

void TestContainerHelper::registryAddressWrittenIntoCoreConf()
{
    // No page sets the tag list's address: written by hand into core.conf, as the README says,
    // it is what the version check asks.
    OneAnswerServer server("200 OK", R"({"name":"worker","tags":["23.3.5","23.3.4"]})");
    CoreConf &conf = core_conf_glbl();
    // Clearing the address first, and seeing the lookup fail, shows that the later answer comes
    // from the edited file and not from a value left in memory.
    QVERIFY(conf.set_container__image_tags_url(QString()).success);
    QVERIFY_THROWS_EXCEPTION(ZLVError, ContainerHelper().get_image_tags("23.3.3"));
    QFile file(conf.conf_file_path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    // Takes out an empty entry, with or without a blank after the equals sign, so that it does not
    // compete with the one appended below.
    text.replace("image_tags_url = \n", "");
    text.replace("image_tags_url =\n", "");
    text += "\n[container]\nimage_tags_url = " + server.url().toUtf8() + "\n";
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // The running configuration holds the empty address until the file is read again.
    conf.reload();
    QCOMPARE(ContainerHelper().get_image_tags("23.3.3").first, QStringLiteral("23.3.5"));
}

// Runs after each test function and each data row. The configuration is global, so the address of
// a server that is already destroyed would otherwise reach the next test.
void TestContainerHelper::cleanup()
{
    core_conf_glbl().set_container__image_tags_url(QString());
}

// The static object is built before main creates the QApplication, so the test class must not need
// an application in its constructor.
ZLV_REGISTER_TEST(TestContainerHelper)
#include "tst_container_helper.moc"
