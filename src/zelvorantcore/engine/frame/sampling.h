#pragma once

#include "dataframe.h"

#include <QString>

#include <optional>

// Draws rows from a frame by technique ("All", "Top", "Random", "Bottom", any letter case): Top
// and Bottom keep the first or last rows, Random a random choice kept in the frame's order.
// Without a row count, or for "All", the frame is returned as it is.
DataFrame::Ptr apply_sampling(const DataFrame::Ptr &df, const QString &technique, std::optional<qint64> rows);
