#pragma once

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QStringList>

// Names, types and every cell (text and missing marks) of a frame, for comparing two reads.
inline QStringList describe(const DataFrame &df)
{
    QStringList out;
    out << df.column_names().join(QLatin1Char('|')) << df.dtype_names().join(QLatin1Char('|'));
    for (qsizetype r = 0; r < df.row_count(); ++r) {
        QStringList cells;
        for (int c = 0; c < df.column_count(); ++c)
            cells << (df.is_null(r, c) ? QStringLiteral("<NA>") : df.cell_text(r, c));
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}
