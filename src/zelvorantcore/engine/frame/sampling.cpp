/*
 * Picks a subset of a frame's rows and returns the very same frame, not a copy, when there is
 * nothing to cut.
 */
#include "sampling.h"

#include <QRandomGenerator>

#include <algorithm>
#include <vector>

DataFrame::Ptr apply_sampling(const DataFrame::Ptr &df, const QString &technique, std::optional<qint64> rows)
{
    if (!df)
        return df;
    const QString key = technique.trimmed().toUpper();
    if (!rows || *rows < 0 || *rows >= df->row_count() || key == QLatin1String("ALL"))
        return df;
    const qsizetype n = qsizetype(*rows);
    if (key == QLatin1String("TOP"))
        return df->head(n);
    if (key == QLatin1String("BOTTOM"))
        return df->tail(n);
    if (key == QLatin1String("RANDOM")) {
        // Reservoir sampling of row positions, then the frame's own order.
        std::vector<qsizetype> pick(static_cast<size_t>(n));
        for (qsizetype i = 0; i < n; ++i)
            pick[size_t(i)] = i;
        QRandomGenerator *rng = QRandomGenerator::global();
        // Row i replaces a pick with chance n / (i + 1), which leaves each row equally likely.
        // With n = 2, row 2 draws j from 0 to 2 and enters for 0 or 1. With n = 0 nothing enters.
        for (qsizetype i = n; i < df->row_count(); ++i) {
            const qsizetype j = qsizetype(rng->bounded(quint64(i + 1)));
            if (j < n)
                pick[size_t(j)] = i;
        }
        std::sort(pick.begin(), pick.end());
        return df->take(pick);
    }
    // An unknown technique keeps the whole frame.
    return df;
}
