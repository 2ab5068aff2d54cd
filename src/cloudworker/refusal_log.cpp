/*
 * Prints refusals to stderr, holding back those that come within a second of the last printed one;
 * the next line let through carries their number.
 */
#include "refusal_log.h"

#include <cstdio>

void RefusalLog::write(const QByteArray &line)
{
    std::lock_guard lock(_mutex);
    const auto now = std::chrono::steady_clock::now();
    // A time point still at zero means nothing was printed yet, so the first refusal goes out at
    // once.
    if (_logged.time_since_epoch().count() != 0 && now - _logged < std::chrono::seconds(1)) {
        ++_not_logged;
        return;
    }
    if (_not_logged > 0)
        std::fprintf(stderr, "zlv-worker: %s (and %d more refusals in the second before)\n", line.constData(),
                     _not_logged);
    else
        std::fprintf(stderr, "zlv-worker: %s\n", line.constData());
    _logged = now;
    _not_logged = 0;
}
