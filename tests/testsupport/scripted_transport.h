#pragma once

// A stand-in for the Cloud Worker connection: records every request and answers from a script.
// Install it with api_manager_glbl().set_transport(); requests then never leave the process.

#include "zelvorantcore/protocol/api_manager.h"

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>

class ScriptedTransport : public APITransport
{
public:
    // What the worker does with one request: answer it, or fail the exchange (a lost connection).
    struct Reply
    {
        QJsonObject answer;
        bool connection_lost = false;
    };

    static QJsonObject ok_answer(QJsonObject fields = {}, const QString &msg = {})
    {
        fields.insert(QStringLiteral("op_result"), OPResult::ok(msg).to_json());
        return fields;
    }
    static QJsonObject failed_answer(const QString &msg)
    {
        QJsonObject fields;
        fields.insert(QStringLiteral("op_result"), OPResult::fail(msg).to_json());
        return fields;
    }

    // Replies used in order, per request type; when a type's replies run out, the last one
    // repeats, and a type without replies gets ok_answer().
    void script(const QString &request_type, QList<Reply> replies)
    {
        QMutexLocker lock(&_mutex);
        _replies[request_type] = std::deque<Reply>(replies.begin(), replies.end());
    }

    // Holds the next `count` exchanges of a type until release() (a batch on its way).
    void hold(const QString &request_type, int count = 1)
    {
        QMutexLocker lock(&_mutex);
        _hold_type = request_type;
        _hold_count = count;
    }
    // Requests held right now.
    int held() const { return _held.load(); }
    void release(int count = 1) { _gate.release(count); }

    QList<QJsonObject> requests(const QString &request_type = {}) const
    {
        QMutexLocker lock(&_mutex);
        if (request_type.isEmpty())
            return _requests;
        QList<QJsonObject> out;
        for (const QJsonObject &r : _requests) {
            if (r.value(QStringLiteral("request_type")).toString() == request_type)
                out << r;
        }
        return out;
    }
    // The worker processes the requests went to ("<node name>/<worker id>").
    QStringList destinations() const
    {
        QMutexLocker lock(&_mutex);
        return _destinations;
    }

    QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) override
    {
        const QString type = request.value(QStringLiteral("request_type")).toString();
        bool must_hold = false;
        Reply reply;
        {
            QMutexLocker lock(&_mutex);
            _requests << request;
            _destinations << (webs_client.node ? webs_client.node->name : QString()) + QLatin1Char('/')
                                 + webs_client.worker_id;
            if (_hold_count > 0 && type == _hold_type) {
                --_hold_count;
                must_hold = true;
            }
            std::deque<Reply> &queue = _replies[type];
            if (queue.empty())
                reply.answer = ok_answer();
            else {
                reply = queue.front();
                if (queue.size() > 1)
                    queue.pop_front();
            }
        }
        if (must_hold) {
            ++_held;
            _gate.acquire();
            --_held;
        }
        if (reply.connection_lost)
            throw ZLVError(QStringLiteral("The connection to the Cloud Worker was lost."));
        return reply.answer;
    }

private:
    mutable QMutex _mutex;
    QList<QJsonObject> _requests;
    QStringList _destinations;
    QMap<QString, std::deque<Reply>> _replies;
    QString _hold_type;
    int _hold_count = 0;
    QSemaphore _gate;
    std::atomic<int> _held{0};
};
