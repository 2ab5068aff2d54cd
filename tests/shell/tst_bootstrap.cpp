#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "shell/bootstrap.h"
#include "common/commonwidgets_highlighters.h"

#include "../testsupport/logcapture.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QNetworkProxy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QThread>
#include <QTimer>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// What a scripted command answers: its output, "missing" (not installed) or a failure.
struct ScriptedCommand
{
    enum Kind { Output, Missing, Fails } kind = Output;
    QByteArray out;
};

// Replaces the start object's system hooks for one test and records what they were asked.
class ScriptedEnv
{
public:
    ScriptedEnv() : _saved(AppStarter::env())
    {
        AppStarterEnv &env = AppStarter::env();
        env.os_name = [this] {
            if (os_fails)
                throw std::runtime_error("no uname");
            return os_name;
        };
        env.run_command = [this](const QString &program, const QStringList &arguments) -> std::optional<QByteArray> {
            commands << (QStringList{program} + arguments).join(QLatin1Char(' '));
            if (command.kind == ScriptedCommand::Missing)
                return std::nullopt;
            if (command.kind == ScriptedCommand::Fails)
                throw ZLVError(QStringLiteral("timed out"));
            return command.out;
        };
        env.read_user_registry = [this](const QString &key_path, const QString &value_name) {
            registry_reads << key_path + QLatin1Char('\\') + value_name;
            if (registry_fails)
                throw ZLVError(QStringLiteral("This system has no registry"));
            return registry_value;
        };
        env.set_app_user_model_id = [this](const QString &app_id) {
            app_ids << app_id;
            if (app_id_fails)
                throw std::runtime_error("no shell32");
        };
        env.write_line = [this](const QString &line, bool to_stderr) { (to_stderr ? stderr_lines : stdout_lines) << line; };
        env.library_dir = [this] { return library_dir; };
    }
    ~ScriptedEnv() { AppStarter::env() = _saved; }

    QString os_name = QStringLiteral("linux");
    bool os_fails = false;
    ScriptedCommand command;
    QVariant registry_value;
    bool registry_fails = false;
    bool app_id_fails = false;
    QString library_dir;

    QStringList commands;
    QStringList registry_reads;
    QStringList app_ids;
    QStringList stdout_lines;
    QStringList stderr_lines;

private:
    AppStarterEnv _saved;
};

// Puts the application's palette and style sheet back after a theme test.
struct ThemeGuard
{
    QPalette palette = QApplication::palette();
    QString style_sheet = qApp->styleSheet();
    ~ThemeGuard()
    {
        QApplication::setPalette(palette);
        qApp->setStyleSheet(style_sheet);
    }
};

struct ZipMember
{
    QString name;
    QByteArray bytes;
};

// A zip archive with the members in this order; members are stored uncompressed so a test can
// damage their bytes in place.
void write_zip(const QString &path, const QList<ZipMember> &members)
{
    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdCreate));
    for (const ZipMember &member : members) {
        QuaZipFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(member.name), nullptr, 0, 0, 0));
        file.write(member.bytes);
        file.close();
        QCOMPARE(file.getZipError(), UNZ_OK);
    }
    zip.close();
}

QString read_text(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class TestError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace

Q_DECLARE_METATYPE(ScriptedCommand)

class TstBootstrap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qt_exception_hook(); }
    void detect_os_data();
    void detect_os();
    void dark_mode_detection_data();
    void dark_mode_detection();

    void palettes_data();
    void palettes();
    void sql_keywords_stand_out_on_both_themes_data();
    void sql_keywords_stand_out_on_both_themes();
    void theme_choice_light_keeps_start_palette();
    void theme_choice_dark_then_light();

    void start_hands_documents_and_exit_code();
    void start_without_documents_gives_empty_list();
    void start_propagates_window_failure();
    void start_puts_saved_switches_into_effect();

    void unpack_supporting_files();
    void unpack_without_archive();
    void verify_create_folders_unpacks_only_while_samples_missing();

    void mask_credentials_data();
    void mask_credentials();
    void exception_summary_names_the_type();
    void hook_logs_and_shows_masked_error();
    void hook_from_worker_thread_returns_at_once();
    void hook_shows_one_box_at_a_time();
};

// ---------------------------------------------------------------------------------------------
// Operating system and dark mode

void TstBootstrap::detect_os_data()
{
    QTest::addColumn<QString>("os_name");
    QTest::addColumn<bool>("os_fails");
    QTest::addColumn<bool>("app_id_fails");
    QTest::addColumn<QString>("expected"); // the one flag set
    QTest::addColumn<QStringList>("app_ids");
    QTest::addColumn<int>("stdout_lines");

    QTest::newRow("windows") << "Windows" << false << false << "windows" << QStringList{"zelvorant"} << 0;
    QTest::newRow("user model id fails") << "windows" << false << true << "windows" << QStringList{"zelvorant"} << 0;
    QTest::newRow("darwin") << "Darwin" << false << false << "mac" << QStringList{} << 0;
    QTest::newRow("linux") << "linux" << false << false << "linux" << QStringList{} << 0;
    QTest::newRow("unknown counts as windows") << "freebsd" << false << false << "windows" << QStringList{} << 0;
    QTest::newRow("empty counts as windows") << "" << false << false << "windows" << QStringList{} << 0;
    QTest::newRow("name unreadable") << "linux" << true << false << "windows" << QStringList{} << 1;
}

void TstBootstrap::detect_os()
{
    QFETCH(QString, os_name);
    QFETCH(bool, os_fails);
    QFETCH(bool, app_id_fails);
    QFETCH(QString, expected);
    QFETCH(QStringList, app_ids);
    QFETCH(int, stdout_lines);

    ScriptedEnv env;
    env.os_name = os_name;
    env.os_fails = os_fails;
    env.app_id_fails = app_id_fails;
    AppStarter starter(qApp);
    starter._detect_os();

    QCOMPARE(starter.is_windows, expected == "windows");
    QCOMPARE(starter.is_mac, expected == "mac");
    QCOMPARE(starter.is_linux, expected == "linux");
    QCOMPARE(env.app_ids, app_ids);
    QCOMPARE(env.stdout_lines.size(), stdout_lines);
    if (stdout_lines)
        QCOMPARE(env.stdout_lines.first(), QStringLiteral("Could not detect OS. no uname"));
}

void TstBootstrap::dark_mode_detection_data()
{
    QTest::addColumn<QString>("os_name");
    QTest::addColumn<ScriptedCommand>("command");
    QTest::addColumn<QVariant>("registry_value");
    QTest::addColumn<bool>("registry_fails");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("stdout_line"); // the start of the one line written, or empty

    const ScriptedCommand none;
    const auto out = [](const QByteArray &bytes) { return ScriptedCommand{ScriptedCommand::Output, bytes}; };
    const ScriptedCommand missing{ScriptedCommand::Missing, {}};
    const ScriptedCommand fails{ScriptedCommand::Fails, {}};

    QTest::newRow("mac Dark") << "darwin" << out("Dark\n") << QVariant() << false << true << "";
    QTest::newRow("mac lower-case dark") << "darwin" << out("dark\n") << QVariant() << false << false << "";
    QTest::newRow("mac empty (light)") << "darwin" << out("") << QVariant() << false << false << "";
    QTest::newRow("mac command fails") << "darwin" << fails << QVariant() << false << false
                                       << "Could not detect dark mode for MacOS. timed out";

    QTest::newRow("linux quoted dark") << "linux" << out("'Adwaita-dark'\n") << QVariant() << false << true << "";
    QTest::newRow("linux upper-case DARK") << "linux" << out("'Yaru-DARK'") << QVariant() << false << true << "";
    QTest::newRow("linux light theme") << "linux" << out("'Adwaita'\n") << QVariant() << false << false << "";
    QTest::newRow("linux unquoted loses last letter") << "linux" << out("adwaita-dark") << QVariant() << false << false
                                                      << "";
    QTest::newRow("linux empty") << "linux" << out("") << QVariant() << false << false << "";
    QTest::newRow("linux without gsettings is light") << "linux" << missing << QVariant() << false << false << "";
    QTest::newRow("linux gsettings hangs") << "linux" << fails << QVariant() << false << false
                                           << "Could not detect dark mode for Linux. timed out";
    QTest::newRow("linux output not utf-8") << "linux" << out("'\xff\xfe-dark'") << QVariant() << false << false
                                            << "Could not detect dark mode for Linux. ";

    QTest::newRow("windows 0 is dark") << "windows" << none << QVariant(0) << false << true << "";
    QTest::newRow("windows 1 is light") << "windows" << none << QVariant(1) << false << false << "";
    QTest::newRow("windows value missing") << "windows" << none << QVariant() << false << false
                                           << "Could not detect dark mode for Windows. ";
    QTest::newRow("windows value not a number") << "windows" << none << QVariant("abc") << false << false
                                                << "Could not detect dark mode for Windows. ";
    QTest::newRow("unknown system has no registry") << "sunos" << none << QVariant() << true << false
                                                    << "Could not detect dark mode for Windows. This system has no "
                                                       "registry";
}

void TstBootstrap::dark_mode_detection()
{
    QFETCH(QString, os_name);
    QFETCH(ScriptedCommand, command);
    QFETCH(QVariant, registry_value);
    QFETCH(bool, registry_fails);
    QFETCH(bool, expected);
    QFETCH(QString, stdout_line);

    ScriptedEnv env;
    env.os_name = os_name;
    env.command = command;
    env.registry_value = registry_value;
    env.registry_fails = registry_fails;
    AppStarter starter(qApp);
    starter._detect_os();

    QCOMPARE(starter.detect_dark_mode(), expected);
    if (stdout_line.isEmpty()) {
        QCOMPARE(env.stdout_lines, QStringList());
    } else {
        QCOMPARE(env.stdout_lines.size(), 1);
        QVERIFY2(env.stdout_lines.first().startsWith(stdout_line), qPrintable(env.stdout_lines.first()));
    }
    // Each system is asked in its own way, the commands without a shell.
    if (starter.is_linux)
        QCOMPARE(env.commands, QStringList{"gsettings get org.gnome.desktop.interface gtk-theme"});
    if (starter.is_mac)
        QCOMPARE(env.commands, QStringList{"defaults read -g AppleInterfaceStyle"});
    if (starter.is_windows) {
        QCOMPARE(env.commands, QStringList());
        QCOMPARE(env.registry_reads,
                 QStringList{"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize\\AppsUseLightTheme"});
    }
}

// ---------------------------------------------------------------------------------------------
// Palettes and theme choice

// Contrast ratio by the web's accessibility guidelines, computed here on its own.
static double wcag_contrast(const QColor &a, const QColor &b)
{
    const auto lum = [](const QColor &c) {
        double sum = 0;
        const double weights[] = {0.2126, 0.7152, 0.0722};
        const double values[] = {c.redF(), c.greenF(), c.blueF()};
        for (int i = 0; i < 3; ++i)
            sum += weights[i] * (values[i] <= 0.03928 ? values[i] / 12.92 : std::pow((values[i] + 0.055) / 1.055, 2.4));
        return sum;
    };
    const double x = lum(a) + 0.05, y = lum(b) + 0.05;
    return x > y ? x / y : y / x;
}

void TstBootstrap::sql_keywords_stand_out_on_both_themes_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TstBootstrap::sql_keywords_stand_out_on_both_themes()
{
    QFETCH(bool, dark);
    ThemeGuard guard;
    QApplication::setPalette(dark ? AppStarter::build_dark_palette() : AppStarter::build_light_palette());
    QTextEdit editor;
    ZLVSQLHighlighter highlighter(editor.document());
    editor.setPlainText(QStringLiteral("SELECT a FROM t"));
    const QList<QTextLayout::FormatRange> ranges = editor.document()->firstBlock().layout()->formats();
    const auto keyword = std::find_if(ranges.cbegin(), ranges.cend(), [](const auto &range) { return range.start == 0; });
    QVERIFY(keyword != ranges.cend());
    QCOMPARE(keyword->length, 6);
    const QColor colour = keyword->format.foreground().color();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const double ratio = wcag_contrast(colour, editor.palette().color(group, QPalette::Base));
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on group %2: %3:1").arg(colour.name()).arg(group).arg(ratio)));
    }
    // The light theme keeps its green.
    if (!dark)
        QCOMPARE(colour, QColor(QStringLiteral("darkgreen")));
}

void TstBootstrap::palettes_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("role");
    QTest::addColumn<QColor>("colour");

    const int active = QPalette::Active, disabled = QPalette::Disabled, inactive = QPalette::Inactive;
    QTest::newRow("light window") << false << active << int(QPalette::Window) << QColor(236, 236, 236);
    QTest::newRow("light base disabled") << false << disabled << int(QPalette::Base) << QColor(236, 236, 236);
    QTest::newRow("light base inactive") << false << inactive << int(QPalette::Base) << QColor(255, 255, 255);
    QTest::newRow("light highlight active") << false << active << int(QPalette::Highlight) << QColor(165, 205, 255);
    QTest::newRow("light highlight inactive") << false << inactive << int(QPalette::Highlight) << QColor(212, 212, 212);
    QTest::newRow("light link active") << false << active << int(QPalette::Link) << QColor(9, 79, 209);
    QTest::newRow("light text not dimmed") << false << disabled << int(QPalette::Text) << QColor(0, 0, 0);
    QTest::newRow("light placeholder") << false << active << int(QPalette::PlaceholderText) << QColor(0, 0, 0);
    QTest::newRow("dark window") << true << inactive << int(QPalette::Window) << QColor(50, 50, 50);
    QTest::newRow("dark base active") << true << active << int(QPalette::Base) << QColor(23, 23, 23);
    QTest::newRow("dark base disabled") << true << disabled << int(QPalette::Base) << QColor(50, 50, 50);
    QTest::newRow("dark button text active") << true << active << int(QPalette::ButtonText) << QColor(255, 255, 255);
    QTest::newRow("dark button text disabled") << true << disabled << int(QPalette::ButtonText) << QColor(255, 255, 255);
    QTest::newRow("dark button text inactive") << true << inactive << int(QPalette::ButtonText) << QColor(0, 0, 0);
    QTest::newRow("dark text not dimmed") << true << disabled << int(QPalette::Text) << QColor(255, 255, 255);
    QTest::newRow("dark highlight active") << true << active << int(QPalette::Highlight) << QColor(49, 79, 120);
    QTest::newRow("dark link disabled") << true << disabled << int(QPalette::Link) << QColor(48, 140, 198);
    QTest::newRow("dark alternate base") << true << active << int(QPalette::AlternateBase) << QColor(152, 152, 152);
    QTest::newRow("dark bright text") << true << active << int(QPalette::BrightText) << QColor(55, 55, 55);
    QTest::newRow("dark dark role") << true << active << int(QPalette::Dark) << QColor(191, 191, 191);
    QTest::newRow("dark placeholder") << true << active << int(QPalette::PlaceholderText) << QColor(95, 95, 95);
}

void TstBootstrap::palettes()
{
    QFETCH(bool, dark);
    QFETCH(int, group);
    QFETCH(int, role);
    QFETCH(QColor, colour);

    const QPalette palette = dark ? AppStarter::build_dark_palette() : AppStarter::build_light_palette();
    QCOMPARE(palette.color(QPalette::ColorGroup(group), QPalette::ColorRole(role)), colour);
}

void TstBootstrap::theme_choice_light_keeps_start_palette()
{
    ThemeGuard guard;
    ScriptedEnv env;
    env.command.out = "'Adwaita'";
    AppStarter starter(qApp);
    starter._detect_os();
    QPalette start_palette = QApplication::palette();
    start_palette.setColor(QPalette::Window, QColor(1, 2, 3));
    QApplication::setPalette(start_palette);

    QCOMPARE(starter._set_theme(), false);
    QVERIFY(starter.light_palette);
    QCOMPARE(*starter.light_palette, start_palette);
    QVERIFY(!starter.dark_palette);
    QCOMPARE(QApplication::palette(), start_palette);

    // Light, dark, light again: the start palette comes back, not the light table.
    starter.set_dark_theme();
    QCOMPARE(qApp->styleSheet(), AppStarter::DARK_TOOL_TIP_STYLE_SHEET);
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(50, 50, 50));
    starter.set_light_theme();
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(1, 2, 3));
    QCOMPARE(qApp->styleSheet(), QString());
}

void TstBootstrap::theme_choice_dark_then_light()
{
    ThemeGuard guard;
    ScriptedEnv env;
    env.command.out = "'Adwaita-dark'";
    AppStarter starter(qApp);
    starter._detect_os();

    QCOMPARE(starter._set_theme(), true);
    QVERIFY(starter.dark_palette);
    QVERIFY(!starter.light_palette);
    QCOMPARE(qApp->styleSheet(), AppStarter::DARK_TOOL_TIP_STYLE_SHEET);
    QCOMPARE(QApplication::palette().color(QPalette::Base), QColor(23, 23, 23));

    // The dark palette is built once; the first switch to light builds the light table.
    const QPalette first_dark = *starter.dark_palette;
    starter.set_dark_theme();
    QCOMPARE(*starter.dark_palette, first_dark);
    starter.set_light_theme();
    QCOMPARE(*starter.light_palette, AppStarter::build_light_palette());
    QCOMPARE(QApplication::palette().color(QPalette::Base), QColor(255, 255, 255));
    QCOMPARE(qApp->styleSheet(), QString());
}

// ---------------------------------------------------------------------------------------------
// start

void TstBootstrap::start_puts_saved_switches_into_effect()
{
    // What the settings saved is in effect before the window is built: the debug switch and the
    // proxy of every connection.
    ThemeGuard guard;
    ScriptedEnv env;
    env.command.out = "'Adwaita'";
    CoreConf &conf = core_conf_glbl();
    QVERIFY(conf.set_general__debug(true).success);
    QVERIFY(conf.set_network__proxy_host("proxy.example.org").success);
    QVERIFY(conf.set_network__proxy_port(3128).success);
    QVERIFY(conf.set_network__proxy_user("alice").success);
    conf.reload();
    CoreDef::DEBUG = false;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    bool debug_at_window = false;
    QNetworkProxy proxy_at_window;
    AppStarter starter(qApp);
    const auto previous = AppStarter::set_main_window_factory([&](AppStarter &, bool, const QStringList &) {
        debug_at_window = CoreDef::DEBUG;
        proxy_at_window = QNetworkProxy::applicationProxy();
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return new QMainWindow;
    });
    QCOMPARE(starter.start(), 0);
    AppStarter::set_main_window_factory(previous);
    qt_exception_hook().parent_window = nullptr;

    QVERIFY(conf.set_general__debug(false).success);
    QVERIFY(conf.set_network__proxy_host(QString()).success);
    conf.apply_debug_mode();
    conf.apply_proxy_settings();

    QVERIFY(debug_at_window);
    QCOMPARE(proxy_at_window.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(proxy_at_window.hostName(), QString("proxy.example.org"));
    QCOMPARE(proxy_at_window.port(), quint16(3128));
    QCOMPARE(proxy_at_window.user(), QString("alice"));
}

void TstBootstrap::start_hands_documents_and_exit_code()
{
    ThemeGuard guard;
    ScriptedEnv env;
    env.command.out = "'Adwaita'";
    AppStarter starter(qApp);

    const QStringList documents{"/data/b.csv", "/data/a.zlv"};
    qApp->setProperty("open_file_event_list", documents);
    QPointer<QMainWindow> created;
    AppStarter *received_app = nullptr;
    bool received_dark = true;
    QStringList received_documents;
    const auto previous = AppStarter::set_main_window_factory(
        [&](AppStarter &app, bool is_dark_mode, const QStringList &qt_open_file_requests) -> QMainWindow * {
            received_app = &app;
            received_dark = is_dark_mode;
            received_documents = qt_open_file_requests;
            created = new QMainWindow;
            // The loop runs until the window's owner ends it.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(3); });
            return created.data();
        });
    const int exit_code = starter.start();
    AppStarter::set_main_window_factory(previous);
    qApp->setProperty("open_file_event_list", QVariant());

    QCOMPARE(exit_code, 3);
    QCOMPARE(received_app, &starter);
    QCOMPARE(received_documents, documents);
    QCOMPARE(received_dark, false);
    QVERIFY(created);
    QCOMPARE(starter.main_window.data(), created.data());
    QVERIFY(created->isVisible());
    QCOMPARE(qt_exception_hook().parent_window.data(), created.data());
    QVERIFY(starter.is_linux);
    QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("Zelvorant AI"));
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));

    qt_exception_hook().parent_window = nullptr;
}

void TstBootstrap::start_without_documents_gives_empty_list()
{
    ThemeGuard guard;
    ScriptedEnv env;
    env.command.out = "'Adwaita'";
    AppStarter starter(qApp);
    std::optional<QStringList> received;
    const auto previous = AppStarter::set_main_window_factory([&](AppStarter &, bool, const QStringList &requests) {
        received = requests;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return new QMainWindow;
    });
    QCOMPARE(starter.start(), 0);
    AppStarter::set_main_window_factory(previous);
    QVERIFY(received);
    QCOMPARE(*received, QStringList());
    qt_exception_hook().parent_window = nullptr;
}

void TstBootstrap::start_propagates_window_failure()
{
    ThemeGuard guard;
    ScriptedEnv env;
    env.command.out = "'Adwaita'";
    AppStarter starter(qApp);
    const auto previous = AppStarter::set_main_window_factory([](AppStarter &, bool, const QStringList &) -> QMainWindow * {
        throw ZLVError(QStringLiteral("no window"));
    });
    QVERIFY_THROWS_EXCEPTION(ZLVError, starter.start());
    AppStarter::set_main_window_factory(previous);
    QVERIFY(!starter.main_window);
}

// ---------------------------------------------------------------------------------------------
// Supporting files

void TstBootstrap::unpack_supporting_files()
{
    QTemporaryDir lib_dir;
    QTemporaryDir home;
    const QString app_path = home.filePath("zelvorant");
    QVERIFY(QDir().mkpath(app_path));
    // A file the archive overwrites.
    QVERIFY(QDir().mkpath(app_path + "/other"));
    {
        QFile old(app_path + "/other/a.txt");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content that is longer");
    }

    const QString archive = lib_dir.filePath("supporting_files.zip");
    write_zip(archive, {
                           {"supporting_files/", {}},
                           {"supporting_files/samples/data/sales.csv", "a,b\n1,2\n"},
                           {"supporting_files/readme.txt", "readme"},
                           {"supporting_files/damaged.txt", "DAMAGED-CONTENT-1234567890"},
                           {"extra/supporting_files/notes.txt", "notes"},
                           {"other/a.txt", "new"},
                           {"__MACOSX/supporting_files/._sales.csv", "mac"},
                           {".DS_store", "ds"},
                           {".DS_Store", "capital"},
                           {"supporting_files/empty/", {}},
                           {"supporting_files/../../evil.txt", "evil"},
                           {"supporting_files/samples/../../../outside.txt", "evil"},
                           {"/tmp/zlv_absolute_member.txt", "evil"},
                           {"supporting_files/samples/after.txt", "after"},
                       });
    // Damage the stored bytes of one member so its check sum fails.
    {
        QFile file(archive);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype at = bytes.indexOf("DAMAGED-CONTENT-1234567890");
        QVERIFY(at > 0);
        bytes[at + 20] = 'X';
        file.seek(0);
        file.write(bytes);
    }

    ScriptedEnv env;
    env.library_dir = lib_dir.path();
    AppStarter::unpack_supporting_files(app_path);

    QCOMPARE(read_text(app_path + "/samples/data/sales.csv"), QStringLiteral("a,b\n1,2\n"));
    QCOMPARE(read_text(app_path + "/readme.txt"), QStringLiteral("readme"));
    QCOMPARE(read_text(app_path + "/extra/notes.txt"), QStringLiteral("notes"));
    QCOMPARE(read_text(app_path + "/other/a.txt"), QStringLiteral("new"));
    QCOMPARE(read_text(app_path + "/.DS_Store"), QStringLiteral("capital"));
    QCOMPARE(read_text(app_path + "/samples/after.txt"), QStringLiteral("after"));
    QVERIFY(!QFileInfo::exists(app_path + "/__MACOSX"));
    QVERIFY(!QFileInfo::exists(app_path + "/._sales.csv"));
    QVERIFY(!QFileInfo::exists(app_path + "/.DS_store"));
    QVERIFY(!QFileInfo::exists(app_path + "/empty"));
    // Nothing lands outside the target folder, and a damaged member leaves no file behind.
    QVERIFY(!QFileInfo::exists(home.filePath("evil.txt")));
    QVERIFY(!QFileInfo::exists(QFileInfo(home.path()).dir().filePath("evil.txt")));
    QVERIFY(!QFileInfo::exists(home.filePath("outside.txt")));
    QVERIFY(!QFileInfo::exists("/tmp/zlv_absolute_member.txt"));
    QVERIFY(!QFileInfo::exists(app_path + "/damaged.txt"));

    const QStringList failed = {"supporting_files/damaged.txt", "supporting_files/../../evil.txt",
                                "supporting_files/samples/../../../outside.txt", "/tmp/zlv_absolute_member.txt"};
    QCOMPARE(env.stderr_lines.size(), failed.size());
    for (int i = 0; i < failed.size(); ++i) {
        const QString prefix = "Could not extract " + failed[i] + " from supporting_files.zip. ";
        QVERIFY2(env.stderr_lines[i].startsWith(prefix), qPrintable(env.stderr_lines[i]));
    }
    QVERIFY(env.stderr_lines[1].contains("outside"));
}

void TstBootstrap::unpack_without_archive()
{
    QTemporaryDir lib_dir;
    QTemporaryDir home;
    ScriptedEnv env;
    env.library_dir = lib_dir.path();
    AppStarter::unpack_supporting_files(home.path());
    QCOMPARE(env.stderr_lines, QStringList{"Could not locate supporting_files.zip in library dir"});

    // A file that is no zip archive is an error for the caller.
    {
        QFile bad(lib_dir.filePath("supporting_files.zip"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("not a zip");
    }
    QVERIFY_THROWS_EXCEPTION(ZLVError, AppStarter::unpack_supporting_files(home.path()));
}

void TstBootstrap::verify_create_folders_unpacks_only_while_samples_missing()
{
    QTemporaryDir lib_dir;
    QTemporaryDir home;
    const QByteArray saved_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    write_zip(lib_dir.filePath("supporting_files.zip"), {{"supporting_files/samples/data/x.csv", "x\n1\n"}});
    ScriptedEnv env;
    env.library_dir = lib_dir.path();

    AppStarter::verify_create_folders();
    const QString app_path = home.filePath("zelvorant");
    QCOMPARE(read_text(app_path + "/samples/data/x.csv"), QStringLiteral("x\n1\n"));

    // Once the samples folder exists, even emptied, nothing is unpacked again.
    QVERIFY(QDir(app_path + "/samples/data").removeRecursively());
    AppStarter::verify_create_folders();
    QVERIFY(!QFileInfo::exists(app_path + "/samples/data"));
    QVERIFY(QFileInfo::exists(app_path + "/samples"));
    qputenv("HOME", saved_home);
}

// ---------------------------------------------------------------------------------------------
// Exception hook

void TstBootstrap::mask_credentials_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("url password") << "could not connect to postgresql://ana:s3cr%21t@db.local:5432/sales"
                                  << "could not connect to postgresql://ana:***@db.local:5432/sales";
    QTest::newRow("url without password") << "GET https://example.org:8443/a/b failed"
                                          << "GET https://example.org:8443/a/b failed";
    QTest::newRow("token in query") << "403 for https://api.example.org/v1?user=ana&access_token=abc123&x=1"
                                    << "403 for https://api.example.org/v1?user=ana&access_token=***&x=1";
    QTest::newRow("password setting") << "login failed: password=hunter2; host=db"
                                      << "login failed: password=***; host=db";
    QTest::newRow("dsn pwd") << "Driver={PG};Server=db;UID=ana;PWD=topsecret;" << "Driver={PG};Server=db;UID=ana;PWD=***;";
    QTest::newRow("json secret") << R"({"aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG", "region": "eu"})"
                                 << R"({"aws_secret_access_key": "***", "region": "eu"})";
    QTest::newRow("quoted with blanks") << "secret_key='two words' rest" << "secret_key='***' rest";
    QTest::newRow("bearer header") << "Authorization: Bearer eyJhbGciOi.abc.def sent"
                                   << "Authorization: Bearer *** sent";
    QTest::newRow("command-line option") << "psql --password hunter2 -h db" << "psql --password *** -h db";
    QTest::newRow("url password holding @") << "mlflow store postgresql://ml:p@ss@db/mlflow failed"
                                            << "mlflow store postgresql://ml:***@db/mlflow failed";
    QTest::newRow("private key") << "private_key: abcdef" << "private_key: ***";
    QTest::newRow("access key shows its ends") << "access_key=AKIAABCDEFGH1234 denied"
                                               << "access_key=AKIA...1234 denied";
    QTest::newRow("nothing secret") << "Division by zero in column price" << "Division by zero in column price";
    QTest::newRow("database says whether a password was given")
        << "Access denied for user 'ana'@'localhost' (using password: YES) QMYSQL: Unable to connect"
        << "Access denied for user 'ana'@'localhost' (using password: YES) QMYSQL: Unable to connect";
}

void TstBootstrap::mask_credentials()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(::mask_credentials(text), expected);
}

void TstBootstrap::exception_summary_names_the_type()
{
    QCOMPARE(UncaughtExcHook::exception_summary(std::make_exception_ptr(ZLVError(QStringLiteral("boom")))),
             QStringLiteral("ZLVError: boom"));
    QCOMPARE(UncaughtExcHook::exception_summary(std::make_exception_ptr(std::runtime_error(""))),
             QStringLiteral("std::runtime_error: "));
    QThread worker;
    worker.setObjectName(QStringLiteral("loader_thread"));
    const QString report =
        UncaughtExcHook::exception_report(QStringLiteral("a job"), std::make_exception_ptr(TestError("x")), &worker);
    QVERIFY2(report.endsWith(QStringLiteral("\nException occurred in thread: QThread \"loader_thread\"")),
             qPrintable(report));
    QVERIFY(report.contains(QStringLiteral("TestError: x")));
    QVERIFY(!UncaughtExcHook::exception_report({}, std::make_exception_ptr(TestError("x")), nullptr)
                 .contains(QStringLiteral("thread")));
}

void TstBootstrap::hook_logs_and_shows_masked_error()
{
    LogCapture log;
    ModalScript script;
    QWidget window;
    qt_exception_hook().parent_window = &window;
    try {
        throw ZLVError(QStringLiteral("cannot open mysql://root:letmein@db/x"));
    } catch (...) {
        handle_uncaught_exception(QStringLiteral("the open command"));
    }
    qt_exception_hook().parent_window = nullptr;

    QCOMPARE(script.count(), 1);
    const ModalSeam::Request &box = script.last();
    QCOMPARE(box.parent, &window);
    QCOMPARE(box.text, QStringLiteral("An error occurred:\n\nZLVError: cannot open mysql://root:***@db/x"));
    QVERIFY(box.details.contains(QStringLiteral("the open command")));
    QVERIFY(!box.details.contains(QStringLiteral("letmein")));
    QCOMPARE(log.count(QStringLiteral("Error occurred.")), 1);
    QCOMPARE(log.count(QStringLiteral("letmein")), 0);
}

void TstBootstrap::hook_from_worker_thread_returns_at_once()
{
    ModalScript script;
    QThread *worker = QThread::create([] {
        try {
            throw TestError("worker failed");
        } catch (...) {
            handle_uncaught_exception(QStringLiteral("a job"));
        }
    });
    worker->setObjectName(QStringLiteral("step_thread"));
    worker->start();
    QVERIFY(worker->wait(5000));
    // The box waits for the GUI thread's event loop.
    QCOMPARE(script.count(), 0);
    QTRY_COMPARE(script.count(), 1);
    QVERIFY(script.last().text.endsWith(QStringLiteral("TestError: worker failed")));
    QVERIFY(script.last().details.contains(QStringLiteral("Exception occurred in thread: ")));
    QVERIFY(script.last().details.contains(QStringLiteral("step_thread")));
    delete worker;
}

void TstBootstrap::hook_shows_one_box_at_a_time()
{
    UncaughtExcHook hook;
    ModalScript script;
    int raised_while_open = 0;
    script.answer([&](const ModalSeam::Request &) {
        // Errors raised while the first box is open, as a failing repaint behind it would.
        if (raised_while_open == 0) {
            for (int i = 0; i < 3; ++i) {
                ++raised_while_open;
                hook.exception_hook({}, std::make_exception_ptr(TestError(("paint " + std::to_string(i)).c_str())));
            }
        }
        return ModalSeam::Answer::pressed(QMessageBox::Ok);
    });
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));

    hook.exception_hook({}, std::make_exception_ptr(TestError("first")));
    // The first box, then one box for the three that came while it was open.
    QCOMPARE(script.count(), 2);
    QVERIFY(script.requests()[0].text.endsWith(QStringLiteral("TestError: first")));
    QVERIFY(script.requests()[1].text.contains(QStringLiteral("TestError: paint 2")));
    QVERIFY(script.requests()[1].text.contains(QStringLiteral("3 errors occurred while the previous message was open")));

    // The same error again right away is only counted; another one gets its box.
    hook.exception_hook({}, std::make_exception_ptr(TestError("paint 2")));
    hook.exception_hook({}, std::make_exception_ptr(TestError("paint 2")));
    QCOMPARE(script.count(), 2);
    hook.exception_hook({}, std::make_exception_ptr(TestError("another")));
    QCOMPARE(script.count(), 3);
    QVERIFY(script.last().text.endsWith(QStringLiteral("TestError: another")));
}

QTEST_MAIN(TstBootstrap)
#include "tst_bootstrap.moc"
