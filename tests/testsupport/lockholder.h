#pragma once

#include <QMutex>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

// Holds a lock on a thread of its own from its construction until release() or its end, so a
// test sees a lock wait time out without holding anything for seconds. `hold` takes the lock,
// calls the wait it is given and lets go once that returns.
class LockHolder
{
public:
    using Hold = std::function<void(const std::function<void()> &wait)>;

    explicit LockHolder(Hold hold) :
        _thread([this, hold = std::move(hold)] {
            hold([this] {
                _held.set_value();
                _released.wait();
            });
        })
    {
        _held_future.wait();
    }
    explicit LockHolder(QMutex &mutex) :
        LockHolder([&mutex](const std::function<void()> &wait) {
            std::lock_guard<QMutex> lock(mutex);
            wait();
        })
    {
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    void release()
    {
        if (!_thread.joinable())
            return;
        _release.set_value();
        _thread.join();
    }

private:
    std::promise<void> _held;
    std::future<void> _held_future = _held.get_future();
    std::promise<void> _release;
    std::future<void> _released = _release.get_future();
    std::thread _thread;
};
