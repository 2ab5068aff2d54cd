// The icon set stand-in: every name the client reads gives an icon in both themes.
#include "testclasses.h"

#include "platformbase/iconbank.h"

#include <QTest>

class TestIconBank : public QObject
{
    Q_OBJECT

private slots:
    void everyIconInBothThemes_data();
    void everyIconInBothThemes();
    void unknownNameGivesDrawnBadge();
    void connectionsToggleFillsItsStrip_data();
    void connectionsToggleFillsItsStrip();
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
    icons.reset_icons();
    QCOMPARE(QIcon::themeName(), dark ? QStringLiteral("breeze-dark") : QStringLiteral("breeze"));

    // The installed theme answers, so the set is not all drawn badges.
    QVERIFY(QIcon::hasThemeIcon(QStringLiteral("configure")));
    const QStringList names = icons.icon_names();
    QVERIFY(names.contains(QStringLiteral("settings_icon")));
    for (const QString &name : names) {
        const QIcon icon = icons.get_icon(name);
        QVERIFY2(!icon.isNull(), qPrintable(name));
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
    for (int y = 0; y < badge.height() && !inked; ++y)
        for (int x = 0; x < badge.width() && !inked; ++x)
            inked = qAlpha(badge.pixel(x, y)) > 0;
    QVERIFY(inked);
}

void TestIconBank::connectionsToggleFillsItsStrip_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestIconBank::connectionsToggleFillsItsStrip()
{
    // The Explore page's toggle is a 16 x 147 button showing only its icon: a square theme glyph
    // would sit as a speck in its middle.
    QFETCH(bool, dark);
    IconBank &icons = icons_glbl();
    icons.is_dark_mode = dark;
    icons.reset_icons();
    const QSize strip(16, 147);
    QImage shown[2];
    int i = 0;
    for (const QIcon &icon : {icons.exp_conn_visible_icon, icons.exp_conn_invisible_icon}) {
        QCOMPARE(icon.actualSize(strip), strip);
        const QImage image = icon.pixmap(strip).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), strip);
        // Painted from top to bottom, not only around the middle.
        QVERIFY(qAlpha(image.pixel(8, 6)) > 0);
        QVERIFY(qAlpha(image.pixel(8, 140)) > 0);
        // Dark strips are darker than light ones.
        QCOMPARE(qGray(image.pixel(8, 6)) < 128, dark);
        shown[i++] = image;
    }
    QVERIFY(shown[0] != shown[1]);
}

void TestIconBank::cleanupTestCase()
{
    icons_glbl().is_dark_mode = false;
    icons_glbl().reset_icons();
}

ZLV_REGISTER_TEST(TestIconBank)
#include "tst_iconbank.moc"
