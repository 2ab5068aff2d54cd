/*
 * Builds a standalone HTML report on a worksheet's data and writes it to a file for a profile
 * request. The request handler checks the identifier, takes the current frame and, when asked, the
 * original one, renders the whole page in memory, and only then hands a writer to the home-folder
 * helper. The page is a table of totals, an optional comparison with the original frame, and one
 * section per column. The helpers return HTML fragments that are joined as they are, so each
 * escapes the text it takes from the data.
 */
#include "worker_sheet.h"
#include "homefiles.h"

#include "zelvorantcore/engine/frame/dfstats.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace worker_sheet {

namespace {

// Column names, type names, cell texts and the title pass through here before they reach the page:
// "a<b" becomes "a&lt;b". The result is placed in element text only, never inside an attribute.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// NaN stands for a statistic that doesn't exist and shows as a dash. Others keep six significant
// digits, so 1234567 reads 1.23457e+06.
QString figure(double value)
{
    if (std::isnan(value))
        return QStringLiteral("&ndash;");
    return QString::number(value, 'g', 6);
}

// Goes by the start of the type's name, case-sensitively, so "int64" and "uint8" both match. A
// bool column counts as numeric too: it gets statistics rows instead of its most frequent values.
bool is_numeric(const Column &column)
{
    const QString dtype = column.dtype_name();
    return dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("uint"))
           || dtype.startsWith(QLatin1String("float")) || dtype == QLatin1String("bool");
}

QString column_section(const DataFrame &df, const Column &column)
{
    const qsizetype rows = df.row_count();
    const qsizetype missing = column.null_count();
    // Keyed by the cell's text, so values that print alike count as one. Nulls are left out, and
    // the map grows with the number of distinct texts.
    QHash<QString, qint64> counts;
    for (qsizetype r = 0; r < rows; ++r) {
        if (!column.is_null(r))
            counts[column.text(r)] += 1;
    }
    QString html = QStringLiteral("<section><h3>%1</h3><table>").arg(esc(column.name()));
    // Inserts both arguments unescaped, because some values carry markup such as <br>; text from
    // the data must be escaped by the caller. Passing both to one arg() call keeps a "%1" inside a
    // value from being replaced.
    const auto row = [&html](const QString &label, const QString &value) {
        html += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>").arg(label, value);
    };
    row(QStringLiteral("Type"), esc(column.dtype_name()));
    row(QStringLiteral("Values"), QString::number(rows - missing));
    // With 3 nulls in 8 rows this reads "3 (37.5 %)"; a frame without rows gives 0.0 instead of
    // dividing by zero.
    row(QStringLiteral("Missing"),
        QStringLiteral("%1 (%2 %)").arg(missing).arg(rows ? 100.0 * double(missing) / double(rows) : 0.0, 0, 'f', 1));
    row(QStringLiteral("Distinct"), QString::number(counts.size()));
    // A column with nothing but nulls, or no rows, takes neither branch and ends after its
    // Distinct row.
    if (is_numeric(column) && rows > missing) {
        const ColStats stats = compute_col_stats(df, column.name());
        for (const char *name : {"mean", "std", "min", "25%", "50%", "75%", "max"})
            row(QString::fromLatin1(name), figure(stats.stats.value(QString::fromLatin1(name), std::nan(""))));
    } else if (!counts.isEmpty()) {
        QList<std::pair<qint64, QString>> top;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            top.append({it.value(), it.key()});
        // The hash has no fixed order, so ties are broken by text to keep the list stable: a=2,
        // b=5, c=2 comes out as b, a, c.
        std::sort(top.begin(), top.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        QStringList items;
        // The text is cut to 80 characters before escaping; the other way round, the cut could
        // split an entity such as &lt;.
        for (qsizetype i = 0; i < std::min<qsizetype>(5, top.size()); ++i)
            items << QStringLiteral("%1 (%2)").arg(esc(top[i].second.left(80)), QString::number(top[i].first));
        row(QStringLiteral("Most frequent"), items.join(QStringLiteral("<br>")));
    }
    return html + QStringLiteral("</table></section>\n");
}

// Columns are matched by name alone, so a renamed one is listed both as removed and as added.
QString comparison(const DataFrame &df, const DataFrame &original)
{
    QString html = QStringLiteral("<h2>Compared with the original data</h2><table>");
    html += QStringLiteral("<tr><th></th><th>Original</th><th>Current</th></tr>");
    html += QStringLiteral("<tr><th>Rows</th><td>%1</td><td>%2</td></tr>").arg(original.row_count()).arg(df.row_count());
    html += QStringLiteral("<tr><th>Columns</th><td>%1</td><td>%2</td></tr>")
                .arg(original.column_count())
                .arg(df.column_count());
    html += QStringLiteral("</table>");
    const QStringList before = original.column_names();
    const QStringList after = df.column_names();
    QStringList added;
    QStringList removed;
    for (const QString &name : after) {
        if (!before.contains(name))
            added << esc(name);
    }
    for (const QString &name : before) {
        if (!after.contains(name))
            removed << esc(name);
    }
    if (!added.isEmpty())
        html += QStringLiteral("<p>Added columns: %1</p>").arg(added.join(QStringLiteral(", ")));
    if (!removed.isEmpty())
        html += QStringLiteral("<p>Removed columns: %1</p>").arg(removed.join(QStringLiteral(", ")));
    QString means;
    for (const QString &name : after) {
        const Column *now = df.column(name);
        const Column *then = original.column(name);
        // A mean is compared only where the column exists in both frames and is numeric in both;
        // one converted from text to numbers is left out.
        if (!now || !then || !is_numeric(*now) || !is_numeric(*then))
            continue;
        // Also skips frames without rows, where both counts are 0.
        if (now->null_count() == df.row_count() || then->null_count() == original.row_count())
            continue;
        const double mean_now = compute_col_stats(df, name).stats.value(QStringLiteral("mean"), std::nan(""));
        const double mean_then = compute_col_stats(original, name).stats.value(QStringLiteral("mean"), std::nan(""));
        means += QStringLiteral("<tr><th>%1</th><td>%2</td><td>%3</td></tr>").arg(esc(name), figure(mean_then), figure(mean_now));
    }
    if (!means.isEmpty())
        html += QStringLiteral("<h3>Means</h3><table><tr><th></th><th>Original</th><th>Current</th></tr>%1</table>").arg(means);
    return html;
}

} // namespace

// A null `original` leaves the comparison out.
QString profile_html(const QString &title, const DataFrame &df, const DataFrame *original)
{
    qint64 missing = 0;
    for (const Column &column : df.columns())
        missing += column.null_count();
    QString html = QStringLiteral(
                       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title>"
                       "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin-bottom:1em}"
                       "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left}th{background:#f4f4f4}"
                       "section{display:inline-block;vertical-align:top;margin-right:1.5em}</style></head><body>\n"
                       "<h1>%1</h1><p>Made %2</p><h2>Overview</h2><table>")
                       .arg(esc(title), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    html += QStringLiteral("<tr><th>Rows</th><td>%1</td></tr><tr><th>Columns</th><td>%2</td></tr>"
                           "<tr><th>Missing cells</th><td>%3</td></tr></table>\n")
                .arg(df.row_count())
                .arg(df.column_count())
                .arg(missing);
    if (original)
        html += comparison(df, *original);
    html += QStringLiteral("<h2>Columns</h2>\n");
    for (const Column &column : df.columns())
        html += column_section(df, column);
    return html + QStringLiteral("</body></html>\n");
}

// `resolve` turns the presented path into the one written to; the answer carries the presented
// path. Throws UserError for an invalid identifier or a worksheet without data.
QJsonObject create_profile(const WorksheetManager &wsm, const CreateProfileRequest &request,
                           const std::function<QString(const QString &)> &resolve, const QString &home)
{
    const QString &uuid = request.profile_uuid;
    // Must come before profile_path(), since the identifier becomes part of the file's path.
    if (!CreateProfileRequest::is_valid_profile_uuid(uuid))
        throw UserError(QStringLiteral("The profile request carries no valid profile identifier."));
    const DataFrame::Ptr df = wsm.ws->df.get();
    if (!df)
        throw UserError(QStringLiteral("The worksheet has no data to profile."));
    // Stays null when the worksheet has no original frame, even if a comparison was requested; the
    // profile is then made without one.
    const DataFrame::Ptr original = request.compare_to_original ? wsm.ws->original_df.get() : DataFrame::Ptr();
    const QString presented = CreateProfileRequest::profile_path(uuid);
    const QString path = resolve(presented);
    // Rendered before any file is opened, so an exception here leaves nothing half written.
    const QByteArray html = profile_html(request.profile_title, *df, original.get()).toUtf8();
    write_in_home(home, path, [&html](const QString &temp) {
        QFile file(temp);
        // QFile buffers its writes, so a full disk may show only at flush(); closing in the
        // destructor would lose that error.
        if (!file.open(QIODevice::WriteOnly) || file.write(html) != html.size() || !file.flush())
            throw ZLVError(QStringLiteral("Could not write the profile: %1").arg(file.errorString()));
    });
    CreateProfileResponse answer;
    answer.op_result = OPResult::ok(QStringLiteral("Profile written to %1").arg(presented));
    answer.profile_path = presented;
    return answer.to_json();
}

} // namespace worker_sheet
