// Several clients of one user at once, and a client that is killed: each one's unsaved work
// stays its own, and what a killed one left comes back as unsaved work.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// One worksheet page as the client reports it.
struct PageState
{
    int id = -1;
    QString name;
    bool ready = false;
    bool changed = false;
    QString tab_text;
    QString autosave;
    bool autosave_exists = false;
    QString columns;
};

// A client process over its standard streams (see scripted_client.cpp).
class Client
{
public:
    // `answers`: buttons for questions by their titles, e.g. "Recover worksheets=Yes".
    explicit Client(const QString &home, const QString &answers = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("ZLV_SCRIPTED_ANSWERS"), answers);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString());
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral(ZLV_SCRIPTED_CLIENT_PATH), QStringList());
    }
    ~Client() { kill(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool started() { return _process.waitForStarted(30000); }

    // Sends a command and returns its reply lines; the questions asked meanwhile are kept.
    QStringList command(const QString &line)
    {
        _process.write(line.toUtf8() + '\n');
        QStringList reply;
        for (;;) {
            while (!_process.canReadLine()) {
                if (_process.state() != QProcess::Running || !_process.waitForReadyRead(60000)) {
                    if (!_process.canReadLine()) {
                        qWarning("the client gave no answer to %s", qPrintable(line));
                        return reply;
                    }
                }
            }
            const QString got = QString::fromUtf8(_process.readLine()).chopped(1);
            if (got == QLatin1String("ok"))
                return reply;
            if (got.startsWith(QLatin1String("asked\t")))
                asked << got.mid(6);
            else
                reply << got;
        }
    }

    QList<PageState> pages()
    {
        QList<PageState> found;
        for (const QString &line : command(QStringLiteral("state"))) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() < 9 || f[0] != QLatin1String("page"))
                continue;
            found << PageState{f[1].toInt(), f[2], f[3] == QLatin1String("1"), f[4] == QLatin1String("1"), f[5],
                               f[6], f[7] == QLatin1String("1"), f[8]};
        }
        return found;
    }
    std::optional<PageState> page()
    {
        const QList<PageState> all = pages();
        return all.isEmpty() ? std::nullopt : std::optional<PageState>(all.first());
    }
    // The text of the one question with this title asked so far; empty when there is not
    // exactly one.
    QString asked_once(const QString &title) const
    {
        QStringList texts;
        for (const QString &entry : asked)
            if (entry.section(QLatin1Char('\t'), 0, 0) == title)
                texts << entry.section(QLatin1Char('\t'), 1);
        return texts.size() == 1 ? texts.first() : QString();
    }
    bool was_asked(const QString &title) const { return !asked_once(title).isEmpty(); }

    // Ends the process at once, as a crash or a power cut would.
    void kill()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.kill();
        _process.waitForFinished(30000);
    }

    QStringList asked;

private:
    QProcess _process;
};

QString write_csv(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("data.csv"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the fixture");
    file.write("a,b\n1,2\n3,4\n");
    return path;
}

// Opens the file in the client and deletes its first column; answers the page once its
// autosave holds the change.
std::optional<PageState> open_and_change(Client &client, const QString &csv)
{
    client.command(QStringLiteral("open ") + csv);
    std::optional<PageState> page;
    if (!QTest::qWaitFor([&] { return (page = client.page()) && page->ready; }, 60000))
        return std::nullopt;
    client.command(QStringLiteral("change %1").arg(page->id));
    if (!QTest::qWaitFor([&] { return (page = client.page()) && page->ready && page->changed; }, 60000))
        return std::nullopt;
    return page;
}

} // namespace

class TstClients : public QObject
{
    Q_OBJECT

private slots:
    void two_clients_keep_their_own_autosaves();
    void two_clients_of_one_saved_worksheet_keep_their_own_autosaves();
    void killed_clients_work_comes_back_unsaved();
};

// Two clients of one user open files of the same name: closing the page in one leaves the
// other's unsaved work, its autosave and its question at quit.
void TstClients::two_clients_keep_their_own_autosaves()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    Client first(home.path());
    Client second(home.path());
    QVERIFY(first.started() && second.started());
    const std::optional<PageState> one = open_and_change(first, write_csv(home.filePath(QStringLiteral("x"))));
    const std::optional<PageState> two = open_and_change(second, write_csv(home.filePath(QStringLiteral("y"))));
    QVERIFY(one && two);
    QCOMPARE(one->name, two->name);
    QVERIFY(one->autosave != two->autosave);

    // The first discards its page.
    first.command(QStringLiteral("answer Yes Not Saved"));
    first.command(QStringLiteral("close %1").arg(one->id));
    QVERIFY2(first.was_asked(QStringLiteral("Not Saved")), qPrintable(first.asked.join('|')));
    QVERIFY(!QFileInfo::exists(one->autosave));

    // The second still has its work, and says so before it quits.
    const std::optional<PageState> after = second.page();
    QVERIFY(after);
    QVERIFY(after->changed);
    QVERIFY(after->autosave_exists);
    QVERIFY(after->tab_text.endsWith(QLatin1String(" *")));
    second.command(QStringLiteral("quit"));
    QVERIFY2(second.was_asked(QStringLiteral("Not Saved")), qPrintable(second.asked.join('|')));
}

// Two clients of one user open the same saved worksheet file and change it: each autosaves
// beside the file under its own name, and discarding one's work leaves the other's.
void TstClients::two_clients_of_one_saved_worksheet_keep_their_own_autosaves()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString saved = home.filePath(QStringLiteral("x/report.zlv"));
    {
        Client maker(home.path());
        QVERIFY(maker.started());
        maker.command(QStringLiteral("open ") + write_csv(home.filePath(QStringLiteral("x"))));
        std::optional<PageState> page;
        QVERIFY(QTest::qWaitFor([&] { return (page = maker.page()) && page->ready; }, 60000));
        QCOMPARE(maker.command(QStringLiteral("save %1 %2").arg(page->id).arg(saved)), QStringList{"saved"});
        maker.command(QStringLiteral("answer Yes Not Saved"));
        maker.command(QStringLiteral("quit"));
    }
    Client first(home.path());
    Client second(home.path());
    QVERIFY(first.started() && second.started());
    const std::optional<PageState> one = open_and_change(first, saved);
    const std::optional<PageState> two = open_and_change(second, saved);
    QVERIFY(one && two);
    QCOMPARE(QFileInfo(one->autosave).absolutePath(), QFileInfo(saved).absolutePath());
    QVERIFY2(one->autosave != two->autosave, qPrintable(one->autosave));
    QVERIFY(one->autosave_exists && two->autosave_exists);

    first.command(QStringLiteral("answer Yes Not Saved"));
    first.command(QStringLiteral("close %1").arg(one->id));
    QVERIFY(!QFileInfo::exists(one->autosave));
    const std::optional<PageState> after = second.page();
    QVERIFY(after);
    QVERIFY(after->changed);
    QVERIFY(after->autosave_exists);
    QVERIFY(QFileInfo::exists(saved));
}

// A client killed with unsaved work: the next start offers it, opens it as unsaved work (its
// tab marked, the quit question asked), and a start after that offers it again.
void TstClients::killed_clients_work_comes_back_unsaved()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    {
        Client killed(home.path());
        QVERIFY(killed.started());
        const std::optional<PageState> page = open_and_change(killed, write_csv(home.filePath(QStringLiteral("x"))));
        QVERIFY(page);
        QCOMPARE(page->columns, QStringLiteral("b"));
        killed.kill();
    }

    QString recovered_autosave;
    {
        Client next(home.path(), QStringLiteral("Recover worksheets=Yes"));
        QVERIFY(next.started());
        std::optional<PageState> page;
        QVERIFY(QTest::qWaitFor([&] { return (page = next.page()) && page->ready; }, 60000));
        QVERIFY2(next.was_asked(QStringLiteral("Recover worksheets")), qPrintable(next.asked.join('|')));
        // The steps came back, and so did the unsaved marker.
        QCOMPARE(page->name, QStringLiteral("data"));
        QCOMPARE(page->columns, QStringLiteral("b"));
        QVERIFY(page->changed);
        QCOMPARE(page->tab_text, QStringLiteral("data *"));
        QVERIFY(page->autosave_exists);
        recovered_autosave = page->autosave;
        // Closing the window asks about the unsaved work (no answer given: it stays open).
        next.command(QStringLiteral("quit"));
        QVERIFY2(next.was_asked(QStringLiteral("Not Saved")), qPrintable(next.asked.join('|')));
        QVERIFY(next.page());
        next.kill();
    }

    Client last(home.path());
    QVERIFY(last.started());
    const QString recover = QStringLiteral("Recover worksheets");
    QVERIFY(QTest::qWaitFor([&] { last.command(QStringLiteral("state")); return last.was_asked(recover); }, 60000));
    QVERIFY2(last.asked_once(recover).contains(QDir::toNativeSeparators(recovered_autosave)),
             qPrintable(last.asked_once(recover)));
}

QTEST_GUILESS_MAIN(TstClients)
#include "tst_clients.moc"
