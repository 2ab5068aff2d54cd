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
    QString full_name;
    QString save_location;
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
            if (f.size() < 11 || f[0] != QLatin1String("page"))
                continue;
            found << PageState{f[1].toInt(), f[2], f[3] == QLatin1String("1"), f[4] == QLatin1String("1"), f[5],
                               f[6], f[7] == QLatin1String("1"), f[8], f[9], f[10]};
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

QString write_csv(const QString &folder, const QString &name = QStringLiteral("data.csv"))
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name);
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

// The entries of a worksheet file and the step types of its recipe, as Python's own zip and
// JSON readers see them: "entry entry ...|TYPE TYPE ...".
QString read_worksheet_with_python(const QString &path)
{
    static const char *script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted(z.namelist())
    types = [s["step_type"] for s in json.loads(z.read("recipe.json"))["steps"]]
print(" ".join(names) + "|" + " ".join(str(t) for t in types))
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return QStringLiteral("python3 failed: ") + QString::fromUtf8(python.readAllStandardError());
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

} // namespace

class TstClients : public QObject
{
    Q_OBJECT

private slots:
    void two_clients_keep_their_own_autosaves();
    void two_clients_of_one_saved_worksheet_keep_their_own_autosaves();
    void killed_clients_work_comes_back_unsaved();
    void killed_clients_work_on_a_saved_worksheet_saves_into_it();
    void saved_page_keeps_its_name_in_full();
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
        // It was never saved: Save asks where, proposing the page's name.
        next.command(QStringLiteral("keys Ctrl+S"));
        QVERIFY2(next.asked_once(QStringLiteral("Save Worksheet"))
                     .contains(QStringLiteral("output_conn_edit=")
                               + QDir::toNativeSeparators(home.filePath(QStringLiteral("zelvorant/data.zlv")))),
                 qPrintable(next.asked.join('|')));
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
    // The question names the worksheet, not the hidden file that holds its work.
    QVERIFY2(last.asked_once(recover).contains(QStringLiteral("data (never saved)")), qPrintable(last.asked_once(recover)));
    QVERIFY2(!last.asked_once(recover).contains(QFileInfo(recovered_autosave).completeBaseName()),
             qPrintable(last.asked_once(recover)));
}

// A client killed with unsaved work on a saved worksheet: the next start names the worksheet in
// its question; the page that takes the work back bears the worksheet's name and Save writes into
// the worksheet's file, leaving no hidden file beside it.
void TstClients::killed_clients_work_on_a_saved_worksheet_saves_into_it()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString folder = home.filePath(QStringLiteral("zelvorant"));
    const QString saved = QDir(folder).filePath(QStringLiteral("seattle-weather.zlv"));
    {
        Client maker(home.path());
        QVERIFY(maker.started());
        maker.command(QStringLiteral("open ") + write_csv(folder));
        std::optional<PageState> page;
        QVERIFY(QTest::qWaitFor([&] { return (page = maker.page()) && page->ready; }, 60000));
        QCOMPARE(maker.command(QStringLiteral("save %1 %2").arg(page->id).arg(saved)), QStringList{"saved"});
        maker.command(QStringLiteral("quit"));
    }
    QString autosave;
    {
        Client killed(home.path());
        QVERIFY(killed.started());
        const std::optional<PageState> page = open_and_change(killed, saved);
        QVERIFY(page);
        QVERIFY(page->autosave_exists);
        autosave = page->autosave;
        killed.kill();
    }

    Client next(home.path(), QStringLiteral("Recover worksheets=Yes"));
    QVERIFY(next.started());
    std::optional<PageState> page;
    QVERIFY(QTest::qWaitFor([&] { return (page = next.page()) && page->ready; }, 60000));
    const QString question = next.asked_once(QStringLiteral("Recover worksheets"));
    QVERIFY2(question.contains(QStringLiteral("seattle-weather (saved as %1)").arg(QDir::toNativeSeparators(saved))),
             qPrintable(question));
    QVERIFY2(!question.contains(QFileInfo(autosave).completeBaseName()), qPrintable(question));
    QCOMPARE(page->name, QStringLiteral("seattle-weather"));
    QCOMPARE(page->tab_text, QStringLiteral("seattle-weather *"));
    QCOMPARE(page->save_location, saved);
    QCOMPARE(page->columns, QStringLiteral("b"));

    next.command(QStringLiteral("keys Ctrl+S"));
    QVERIFY(QTest::qWaitFor([&] { return (page = next.page()) && page->ready && !page->changed; }, 60000));
    QVERIFY2(!next.was_asked(QStringLiteral("Save Worksheet")), qPrintable(next.asked.join('|')));
    QCOMPARE(page->tab_text, QStringLiteral("seattle-weather"));
    QCOMPARE(read_worksheet_with_python(saved),
             QStringLiteral("data.parquet manifest.json original_data.parquet recipe.json|LOAD DELETE_COLUMNS"));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{QStringLiteral("data.csv"), QStringLiteral("seattle-weather.zlv")}));
}

// A page whose name is longer than its tab shows: saving it keeps the name whole, and the next
// Save As and the join name it in full.
void TstClients::saved_page_keeps_its_name_in_full()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    Client client(home.path());
    QVERIFY(client.started());
    client.command(QStringLiteral("open ")
                   + write_csv(home.filePath(QStringLiteral("in")), QStringLiteral("industries-unemployment-monthly.csv")));
    std::optional<PageState> page;
    QVERIFY(QTest::qWaitFor([&] { return (page = client.page()) && page->ready; }, 60000));
    QCOMPARE(page->tab_text, QStringLiteral("industries..-monthly"));

    // Save, and Enter in the dialog.
    const QString saved = QDir::toNativeSeparators(home.filePath(QStringLiteral("zelvorant/industries-unemployment-monthly.zlv")));
    const QString proposed = QStringLiteral("output_conn_edit=") + saved;
    client.command(QStringLiteral("answer Ok Save Worksheet"));
    client.command(QStringLiteral("keys Ctrl+S"));
    QVERIFY2(client.asked_once(QStringLiteral("Save Worksheet")).contains(proposed), qPrintable(client.asked.join('|')));
    QVERIFY(QTest::qWaitFor([&] { return (page = client.page()) && page->ready && !page->save_location.isEmpty(); }, 60000));
    QCOMPARE(read_worksheet_with_python(saved), QStringLiteral("data.parquet manifest.json recipe.json|LOAD"));
    QCOMPARE(page->save_location, saved);
    QCOMPARE(page->tab_text, QStringLiteral("industries..-monthly"));
    QCOMPARE(page->full_name, QStringLiteral("industries-unemployment-monthly"));

    client.asked.clear();
    client.command(QStringLiteral("menu Save As"));
    QVERIFY2(client.asked_once(QStringLiteral("Save Worksheet")).contains(proposed), qPrintable(client.asked.join('|')));

    client.command(QStringLiteral("open ") + write_csv(home.filePath(QStringLiteral("other"))));
    QVERIFY(QTest::qWaitFor([&] {
        const QList<PageState> all = client.pages();
        return all.size() == 2 && all[0].ready && all[1].ready;
    }, 60000));
    const PageState other = client.pages().at(1);
    QCOMPARE(other.name, QStringLiteral("data"));
    client.asked.clear();
    client.command(QStringLiteral("join %1").arg(other.id));
    QCOMPARE(client.asked.size(), 1);
    QVERIFY2(client.asked.first().startsWith(QLatin1String("Join data")), qPrintable(client.asked.first()));
    QVERIFY2(client.asked.first().contains(QLatin1String("|industries-unemployment-monthly")), qPrintable(client.asked.first()));
    QVERIFY2(!client.asked.first().contains(QLatin1String("industries..")), qPrintable(client.asked.first()));
}

QTEST_GUILESS_MAIN(TstClients)
#include "tst_clients.moc"
