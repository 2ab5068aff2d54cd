// The image version check job: what its owners read after a run, for each kind of answer.
#include "testclasses.h"

#include "common/commonwidgets_containerimage.h"
#include "zelvorantcore/cloud/container_helper.h"

#include <QPointer>
#include <QTest>

using Tags = std::pair<QString, std::optional<QString>>;

// Answers get_image_tags with a fixed pair, or fails.
class ScriptedHelper : public ContainerHelper
{
public:
    // An empty optional scripts the failing lookup.
    explicit ScriptedHelper(std::optional<Tags> answer) : _answer(std::move(answer)) {}
    Tags get_image_tags(const QString &app_version) override
    {
        // Recorded before the throw, so the version can be checked in the failing row as well.
        asked_version = app_version;
        if (!_answer)
            throw ZLVError("registry unreachable");
        return *_answer;
    }
    QString asked_version;

private:
    std::optional<Tags> _answer;
};

// Lets the type travel through addColumn and QFETCH. The alias also keeps the comma of std::pair
// out of the macro's argument.
Q_DECLARE_METATYPE(std::optional<Tags>)

class TestContainerImage : public QObject
{
    Q_OBJECT

private slots:
    void run_data();
    void run();
};

void TestContainerImage::run_data()
{
    QTest::addColumn<std::optional<Tags>>("answer");
    QTest::addColumn<QString>("suitable");
    QTest::addColumn<QString>("possible"); // empty: none
    QTest::addColumn<QString>("status");

    QTest::newRow("both tags") << std::optional<Tags>(Tags{"23.3.5", QString("23.4.0")}) << "23.3.5"
                               << "23.4.0" << "success";
    QTest::newRow("no newer tag") << std::optional<Tags>(Tags{"23.3.5", std::nullopt}) << "23.3.5"
                                  << "" << "success";
    // On failure the job reports the same values it had before it ran: latest and no newer tag.
    QTest::newRow("lookup fails") << std::optional<Tags>() << "latest" << "" << "error";
    QTest::newRow("unsafe suitable tag") << std::optional<Tags>(Tags{"1; rm -rf ~", std::nullopt})
                                         << "latest" << "" << "error";
    // One bad tag spoils the whole answer: 23.3.5 is valid by itself, yet the job falls back to
    // latest and reports an error.
    QTest::newRow("unsafe newer tag") << std::optional<Tags>(Tags{"23.3.5", QString("$(id)")})
                                      << "latest" << "" << "error";
}

void TestContainerImage::run()
{
    QFETCH(std::optional<Tags>, answer);
    QFETCH(QString, suitable);
    QFETCH(QString, possible);
    QFETCH(QString, status);

    QObject owner;
    // Declared before the job exists because the callback captures it by reference; it turns null
    // when the job is deleted, which the last check waits for.
    QPointer<GetAvailableContainerImageVersionsThread> job;
    // What the owners read, in their finish callback.
    int callbacks = 0;
    QString got_suitable;
    std::optional<QString> got_possible;
    OPResult got_result;
    QString asked_version;
    job = new GetAvailableContainerImageVersionsThread(
        &owner,
        [&] {
            ++callbacks;
            const ContainerImageVersions versions = job->versions();
            got_suitable = versions.latest_suitable_image_v;
            got_possible = versions.latest_possible_image_v;
            got_result = job->op_result;
            // The cast holds because the scripted helper is installed before start(). The helper
            // belongs to the job, so its record is copied out here, before the job goes.
            asked_version = static_cast<ScriptedHelper *>(job->container_helper.get())->asked_version;
            // Deferred, since the job may still be executing the code that called this callback.
            job->deleteLater();
        },
        QString(), "Could not check versions");
    QCOMPARE(job->latest_suitable_image_v, QStringLiteral("latest"));
    QVERIFY(!job->latest_possible_image_v);
    // Has to come before start(), or the run would ask the job's own helper.
    job->container_helper = std::make_unique<ScriptedHelper>(answer);

    job->start();
    // Handles events while waiting, so a finish callback delivered through the event loop can
    // arrive.
    QTRY_COMPARE(callbacks, 1);
    // The test passes no version to the job; the job itself supplies the client's.
    QCOMPARE(asked_version, QStringLiteral("23.3.3"));
    QCOMPARE(got_suitable, suitable);
    QCOMPARE(got_possible.value_or(QString()), possible);
    QCOMPARE(got_result.status(), status);
    // No success text was given, so a success carries none; a failure carries error_msg.
    QCOMPARE(got_result.msg.isEmpty(), status == "success");
    // Only the start is compared, so the cause may follow the given text in any wording.
    if (status == "error")
        QVERIFY(got_result.msg.startsWith("Could not check versions"));
    // The owner frees the finished job in its callback; nothing else does.
    QTRY_VERIFY(job.isNull());
}

// main runs the object through the list and does not delete it, so it lives until the process
// ends.
ZLV_REGISTER_TEST(TestContainerImage)
#include "tst_containerimage.moc"
