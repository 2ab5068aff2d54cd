// Every test program runs in a home of its own: CTest sets one, and a program started by hand
// (a single test function, say) sets the same one itself before anything reads HOME. Tests clear
// and fill their home; run by hand in the user's, they would clear the user's.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const bool own_home = [] {
    if (!qEnvironmentVariableIsSet("ZLV_TEST_SUITE")) {
        // CTest's home for a test is named after its program.
        const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        const QString home = QStringLiteral(ZLV_OWN_HOMES "/") + QFileInfo(program).fileName();
        QDir().mkpath(home);
        qputenv("HOME", QFile::encodeName(home));
        qputenv("ZLV_TEST_SOURCE_DIR", QByteArrayLiteral(ZLV_OWN_SOURCE_DIR));
        qputenv("ZLV_TEST_SUITE", QByteArrayLiteral(ZLV_OWN_MARK));
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray());
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    return true;
}();

} // namespace
