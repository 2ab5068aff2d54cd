#pragma once

#include <QByteArray>

#include <chrono>
#include <mutex>

// Why peers were refused, to the worker's log at most a line a second, with a count of those
// held back: a crowd of peers does not fill the log. Safe from any thread.
class RefusalLog
{
public:
    // `line` without "zlv-worker: " and without its end.
    void write(const QByteArray &line);

private:
    std::mutex _mutex;
    std::chrono::steady_clock::time_point _logged; // guarded by _mutex
    int _not_logged = 0;                           // guarded by _mutex
};
