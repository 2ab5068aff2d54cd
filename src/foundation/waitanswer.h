#pragma once

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent>

#include <optional>
#include <type_traits>

// Runs `ask` on a job of the pool and waits at most `timeout_msec` for it on the GUI thread
// while the window keeps painting. User input waits too: no other command may start while one
// waits here. None when no answer came in time; the job then carries on alone, so `ask` must
// hold what it uses. A failure of `ask` is thrown here.
template <typename Ask>
std::optional<std::invoke_result_t<Ask>> wait_for_answer(Ask ask, int timeout_msec)
{
    using Answer = std::invoke_result_t<Ask>;
    QFuture<Answer> future = QtConcurrent::run(std::move(ask));
    QEventLoop loop;
    QFutureWatcher<Answer> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    QTimer::singleShot(timeout_msec, &loop, &QEventLoop::quit);
    if (!future.isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!future.isFinished())
        return std::nullopt;
    return future.result();
}
