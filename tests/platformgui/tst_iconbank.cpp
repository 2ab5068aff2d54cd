// The icon set stand-in: every name the client reads gives an icon in both themes.
#include "testclasses.h"

#include "platformbase/iconbank.h"

#include <QTest>

// Exercises the shared icon set from icons_glbl(). One test runs once per theme, rebuilding the
// set after it switches is_dark_mode; the other asks for a name the set lacks. Both work on one
// global object, so cleanupTestCase puts the light theme back.
class TestIconBank : public QObject
{
    Q_OBJECT

private slots:
    void everyIconInBothThemes_data();
    void everyIconInBothThemes();
    void unknownNameGivesDrawnBadge();
    void cleanupTestCase();
};

void TestIconBank::everyIconInBothThemes_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestIconBank::everyIconInBothThemes()
{
    QFETCH(bool, dark);
    IconBank &icons = icons_glbl();
    icons.is_dark_mode = dark;
    // Must follow the assignment, so that the rebuilt set and the theme name checked next belong
    // to this row.
    icons.reset_icons();
    QCOMPARE(QIcon::themeName(), dark ? QStringLiteral("breeze-dark") : QStringLiteral("breeze"));

    // The installed theme answers, so the set is not all drawn badges.
    QVERIFY(QIcon::hasThemeIcon(QStringLiteral("configure")));
    const QStringList names = icons.icon_names();
    QVERIFY(names.contains(QStringLiteral("settings_icon")));
    for (const QString &name : names) {
        const QIcon icon = icons.get_icon(name);
        QVERIFY2(!icon.isNull(), qPrintable(name));
        // A QIcon can be non-null and still render nothing, so a pixmap is asked for too.
        QVERIFY2(!icon.pixmap(22, 22).isNull(), qPrintable(name));
    }
    QVERIFY(!icons.sampling_random_icon.isNull());
    QVERIFY(!icons.back_icon.isNull());
}

void TestIconBank::unknownNameGivesDrawnBadge()
{
    IconBank &icons = icons_glbl();
    QVERIFY(!icons.has_icon(QStringLiteral("no_such_icon")));
    const QImage badge = icons.get_icon(QStringLiteral("no_such_icon")).pixmap(32, 32).toImage();
    QVERIFY(!badge.isNull());
    // The badge is drawn, not blank.
    bool inked = false;
    // One pixel with alpha above 0 is enough; inked in both conditions ends both loops there.
    for (int y = 0; y < badge.height() && !inked; ++y)
        for (int x = 0; x < badge.width() && !inked; ++x)
            inked = qAlpha(badge.pixel(x, y)) > 0;
    QVERIFY(inked);
}

void TestIconBank::cleanupTestCase()
{
    icons_glbl().is_dark_mode = false;
    icons_glbl().reset_icons();
}

ZLV_REGISTER_TEST(TestIconBank)
#include "tst_iconbank.moc"
