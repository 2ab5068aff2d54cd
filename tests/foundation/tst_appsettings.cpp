/*
 * Checks AppConf against a real app.conf in a temporary folder that is new for each test. The
 * tests write raw text or use the setters, then read back through the same object, a fresh one, or
 * the bytes of the file. In this way they tell apart what the session holds and what was saved.
 * Getter and setter share one name: a call with an argument stores the value and returns an
 * OPResult.
 */
#include "foundation/appsettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstAppSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void defaults_without_file();
    void unreadable_values_data();
    void unreadable_values();
    void round_trips();
    void whole_document_setter_adds_only_its_key();
    void unchanged_region_key_is_not_written();
    void unwritable_file_is_reported();

private:
    // A failed check here leaves only this helper. The failure is recorded, but the calling test
    // goes on with its next line.
    static void verify_defaults(const AppConf &conf)
    {
        QCOMPARE(conf.help__development_mode(), false);
        // Unset is a state of its own here, distinct from a stored false.
        QCOMPARE(conf.display_welcome_dialog(), std::nullopt);
        QCOMPARE(conf.gpt__max_words(), 250);
        QCOMPARE(conf.gpt__advanced_on(), false);
        QVERIFY(!conf.last_check_dates__tutorial());
        QVERIFY(!conf.last_check_dates__node_version());
        QCOMPARE(conf.confirmation_settings__warn_for_unsaved_while_closing(), true);
        QCOMPARE(conf.confirmation_settings__remind_how_k8s_terminal_works(), true);
        QCOMPARE(conf.cloud__last_region_key(), std::nullopt);
    }
    // AppConf is given the folder and adds the file name itself; this must stay the same name.
    QString path() const { return _dir->filePath(QStringLiteral("app.conf")); }
    void write(const QByteArray &text)
    {
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QByteArray read() const
    {
        QFile f(path());
        // A missing file and an empty one both give an empty array, so tests that care about
        // existence ask QFile::exists.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::unique_ptr<QTemporaryDir> _dir;
};

void TstAppSettings::init()
{
    // Runs before every test function and every data row. Replacing the pointer deletes the
    // previous folder with its file, so no settings carry over.
    _dir = std::make_unique<QTemporaryDir>();
}

void TstAppSettings::defaults_without_file()
{
    const AppConf conf(_dir->path());
    QCOMPARE(conf.conf_file_path(), path());
    verify_defaults(conf);
    // Neither construction nor reading the defaults may create the file.
    QVERIFY(!QFile::exists(path()));
}

void TstAppSettings::unreadable_values_data()
{
    QTest::addColumn<QByteArray>("file");
    // Every value fails for its own type: 12.5 is not a whole number, 2 is not a boolean, 1e300 is
    // beyond any date, and an empty region key counts as unset. Each falls back to its default
    // without an error.
    QTest::newRow("texts that do not convert")
        << QByteArray("[help]\ndevelopment_mode = maybe\n[general]\ndisplay_welcome_dialog = ?\n"
                      "[gpt]\nmax_words = 12.5\nadvanced_on = 2\n[last_check_dates]\ntutorial = yesterday\n"
                      "node_version = 1e300\n[confirmation_settings]\nwarn_for_unsaved_while_closing = nope\n"
                      "remind_how_k8s_terminal_works =\n[cloud]\nlast_region_key =\n");
    QTest::newRow("letters as a count") << QByteArray("[gpt]\nmax_words = many\n");
    // A key before the first section and a header that is never closed: the getters still give
    // defaults, and max_words stays 250, not 3.
    QTest::newRow("malformed file") << QByteArray("max_words = 3\n[gpt\n");
}

void TstAppSettings::unreadable_values()
{
    QFETCH(QByteArray, file);
    write(file);
    const AppConf conf(_dir->path());
    verify_defaults(conf);
    QCOMPARE(read(), file); // reading never writes
}

void TstAppSettings::round_trips()
{
    // The milliseconds, 535 here and 1 below, must survive, so the stored seconds need a fraction
    // precise enough for both.
    const QDateTime tutorial = QDateTime(QDate(2023, 3, 14), QTime(15, 9, 26, 535));
    const QDateTime node_version = QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 1));
    {
        // The writing object ends with this block, so the values checked afterwards can come only
        // from the file.
        AppConf conf(_dir->path());
        QVERIFY(conf.display_welcome_dialog(false).success);
        QVERIFY(conf.gpt__advanced_on(true).success);
        QVERIFY(conf.last_check_dates__tutorial(tutorial).success);
        QVERIFY(conf.last_check_dates__node_version(node_version).success);
        QVERIFY(conf.confirmation_settings__warn_for_unsaved_while_closing(false).success);
        QVERIFY(conf.confirmation_settings__remind_how_k8s_terminal_works(false).success);
        QVERIFY(conf.cloud__last_region_key(QStringLiteral("aws:eu-west-1")).success);
    }
    const AppConf conf(_dir->path());
    QCOMPARE(conf.display_welcome_dialog(), std::optional<bool>(false));
    QCOMPARE(conf.gpt__advanced_on(), true);
    QCOMPARE(conf.last_check_dates__tutorial(), std::optional<QDateTime>(tutorial));
    QCOMPARE(conf.last_check_dates__node_version(), std::optional<QDateTime>(node_version));
    QCOMPARE(conf.confirmation_settings__warn_for_unsaved_while_closing(), false);
    QCOMPARE(conf.confirmation_settings__remind_how_k8s_terminal_works(), false);
    QCOMPARE(conf.cloud__last_region_key(), std::optional<QString>(QStringLiteral("aws:eu-west-1")));
    const QByteArray text = read();
    QVERIFY(text.contains("advanced_on = True"));
    QVERIFY(text.contains("warn_for_unsaved_while_closing = False"));
    // Seconds since the epoch, always with a decimal point.
    QVERIFY(text.contains("tutorial = " + AppConf::timestamp_text(tutorial).toLatin1()));
    // A whole number of seconds still gets its ".0".
    QCOMPARE(AppConf::timestamp_text(QDateTime::fromSecsSinceEpoch(1700000000)),
             QStringLiteral("1700000000.0"));
}

void TstAppSettings::whole_document_setter_adds_only_its_key()
{
    write("# kept\n[help]\ndevelopment_mode = True\n");
    AppConf conf(_dir->path());
    QVERIFY(conf.gpt__advanced_on(true).success);
    // The comment and the other section stay byte for byte. The new section follows after a blank
    // line and holds only the key that was set; max_words is not written along with it.
    QCOMPARE(read(), QByteArray("# kept\n[help]\ndevelopment_mode = True\n\n[gpt]\nadvanced_on = True\n"));
    // The [gpt] section now exists without max_words, which must still give the default.
    QCOMPARE(AppConf(_dir->path()).gpt__max_words(), 250);
    QCOMPARE(AppConf(_dir->path()).help__development_mode(), true);
}

void TstAppSettings::unchanged_region_key_is_not_written()
{
    AppConf conf(_dir->path());
    QVERIFY(conf.cloud__last_region_key(QStringLiteral("k8s:acme")).success);
    // With the file gone, a write shows itself by bringing the file back.
    QVERIFY(QFile::remove(path()));
    // The same key again writes nothing ...
    QVERIFY(conf.cloud__last_region_key(QStringLiteral("k8s:acme")).success);
    QVERIFY(!QFile::exists(path()));
    // ... while a confirmation key is written even when unchanged.
    QVERIFY(conf.confirmation_settings__warn_for_unsaved_while_closing(true).success);
    QVERIFY(QFile::exists(path()));
    // A different key is written again, so the comparison is with the last key set, not just with
    // whether one was set.
    QVERIFY(conf.cloud__last_region_key(QStringLiteral("aws:us-east-1")).success);
    QCOMPARE(AppConf(_dir->path()).cloud__last_region_key(),
             std::optional<QString>(QStringLiteral("aws:us-east-1")));
}

void TstAppSettings::unwritable_file_is_reported()
{
    // The settings folder lies below a plain file, so it can never be created.
    write("[gpt]\nmax_words = 40\n");
    AppConf conf(_dir->filePath(QStringLiteral("app.conf/sub")));
    const OPResult result = conf.gpt__advanced_on(true);
    QVERIFY(!result.success);
    QVERIFY(result.error);
    QVERIFY(!result.msg.isEmpty());
    // A second setter on the same unusable folder, because the confirmation keys are saved in
    // another way than the whole-document setter above.
    const OPResult single = conf.confirmation_settings__remind_how_k8s_terminal_works(false);
    QVERIFY(single.error);
    // The session keeps the values it was given.
    QCOMPARE(conf.gpt__advanced_on(), true);
}

int run_tst_appsettings(int argc, char **argv)
{
    TstAppSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_appsettings.moc"
