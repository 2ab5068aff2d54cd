/*
 * Hooks a sink into the application's logger for as long as the object lives, so a test can read
 * what was logged meanwhile. Logging calls append lines under a mutex, and lines(), count() and
 * clear() go through the same mutex.
 */
#pragma once

#include "zelvorantcore/base/core_conf.h"

#include <QMutex>
#include <QStringList>

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

// Collects the application log's lines ("level: message") while it lives.
class LogCapture
{
public:
    LogCapture() : _sink(std::make_shared<Sink>()) { log_manager_glbl().get_logger().add_sink(_sink); }
    ~LogCapture() { log_manager_glbl().get_logger().remove_sink(_sink); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&_sink->mutex_lines);
        return _sink->lines;
    }
    // Lines that contain text.
    int count(const QString &text) const { return int(lines().filter(text).size()); }
    void clear()
    {
        QMutexLocker lock(&_sink->mutex_lines);
        _sink->lines.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex>
    {
        // base_sink holds its own mutex around sink_it_, but that one is protected, so readers
        // outside the sink need this second one.
        QMutex mutex_lines;
        QStringList lines; // guarded by mutex_lines

    protected:
        void sink_it_(const spdlog::details::log_msg &msg) override
        {
            const auto level = spdlog::level::to_string_view(msg.level);
            QMutexLocker lock(&mutex_lines);
            // Takes the bare payload, not the sink's formatter, so no time or logger name gets in:
            // a warning "disk full" becomes "warning: disk full".
            lines << QString::fromUtf8(level.data(), qsizetype(level.size())) + QStringLiteral(": ") +
                         QString::fromUtf8(msg.payload.data(), qsizetype(msg.payload.size()));
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> _sink;
};
