#include "iconbank.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

static const char *const LIGHT_THEME = "breeze";
static const char *const DARK_THEME = "breeze-dark";

static void ensure_theme_search_paths()
{
    QStringList paths = QIcon::themeSearchPaths();
    const QString system_icons = QStringLiteral("/usr/share/icons");
    if (!paths.contains(system_icons) && QDir(system_icons).exists()) {
        paths.append(system_icons);
        QIcon::setThemeSearchPaths(paths);
    }
    // Theme icons that a theme lacks are looked up as plain files in the fallback paths.
    QStringList fallback = QIcon::fallbackSearchPaths();
    const QString hicolor = QStringLiteral("/usr/share/icons/hicolor/48x48/apps");
    if (!fallback.contains(hicolor) && QDir(hicolor).exists()) {
        fallback.append(hicolor);
        QIcon::setFallbackSearchPaths(fallback);
    }
}

IconBank::IconBank()
{
#define ZLV_REGISTER_ICON(name, theme_name) _by_name.insert(QStringLiteral(#name), &name);
    ZLV_ICON_LIST(ZLV_REGISTER_ICON)
#undef ZLV_REGISTER_ICON
    reset_icons();
}

void IconBank::reset_icons()
{
    ensure_theme_search_paths();
    QIcon::setThemeName(QString::fromLatin1(is_dark_mode ? DARK_THEME : LIGHT_THEME));
#define ZLV_LOAD_ICON(name, theme_name) name = _load(QStringLiteral(#name), QStringLiteral(theme_name));
    ZLV_ICON_LIST(ZLV_LOAD_ICON)
#undef ZLV_LOAD_ICON
}

QIcon IconBank::get_icon(const QString &name) const
{
    if (const QIcon *icon = _by_name.value(name, nullptr))
        return *icon;
    return drawn_icon(name);
}

bool IconBank::has_icon(const QString &name) const
{
    return _by_name.contains(name);
}

QStringList IconBank::icon_names() const
{
    QStringList names = _by_name.keys();
    names.sort();
    return names;
}

// The connections toggle of the Explore page is a 16 x 147 button showing only its icon: a theme
// glyph would be a speck in it, so the strip is drawn, in the look of the form's divider picture.
// With the pane shown the arrow points to where it folds away, with the pane hidden to where it
// opens.
static QIcon drawn_divider(bool pointing_left, bool dark)
{
    QPixmap pixmap(16, 147);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark ? QColor(0x45, 0x4b, 0x52) : QColor(0xd5, 0xd8, 0xdc));
    painter.drawRoundedRect(QRectF(1, 0.5, 14, 146), 4, 4);
    QPen pen(dark ? QColor(0xc8, 0xce, 0xd3) : QColor(0x5d, 0x6d, 0x7e), 2.2, Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal tip = pointing_left ? 5.5 : 10.5;
    const qreal back = pointing_left ? 10 : 6;
    const QPointF arrow[] = {{back, 66}, {tip, 73.5}, {back, 81}};
    painter.drawPolyline(arrow, 3);
    painter.end();
    return QIcon(pixmap);
}

QIcon IconBank::_load(const QString &name, const QString &theme_name) const
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (name == QLatin1String("exp_conn_visible_icon"))
            return drawn_divider(true, is_dark_mode);
        if (name == QLatin1String("exp_conn_invisible_icon"))
            return drawn_divider(false, is_dark_mode);
    }
    QIcon icon = QIcon::fromTheme(theme_name);
    if (icon.isNull() || icon.availableSizes().isEmpty())
        return drawn_icon(name);
    return icon;
}

QIcon IconBank::drawn_icon(const QString &name) const
{
    // Pixmaps need a GUI application; without one there is nothing to draw on.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QIcon();
    const QColor ink = is_dark_mode ? QColor(0xde, 0xde, 0xde) : QColor(0x3c, 0x3c, 0x3c);
    QString letter = name.trimmed().left(1).toUpper();
    if (letter.isEmpty())
        letter = QStringLiteral("?");

    QIcon icon;
    for (int side : {16, 22, 32, 48}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(ink);
        pen.setWidthF(qMax(1.0, side / 16.0));
        painter.setPen(pen);
        const qreal inset = pen.widthF();
        painter.drawRoundedRect(QRectF(inset, inset, side - 2 * inset, side - 2 * inset),
                                side / 5.0, side / 5.0);
        QFont font = painter.font();
        font.setPixelSize(qMax(8, side * 5 / 8));
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, letter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

IconBank &icons_glbl()
{
    static IconBank instance;
    return instance;
}
