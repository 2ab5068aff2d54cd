#pragma once

// The APITransport of the application: one websocket per Cloud Worker, opened on first use with
// the HELLO exchange (worker_protocol.h), carrying several requests at once. A request waits on
// the calling job's thread; the sockets live on a thread of their own. Every wait has a time-out,
// and a lost socket fails the requests in flight, so no caller hangs on a worker that is gone.

#include "api_manager.h"

#include <QString>

#include <memory>

class CloudNode;

class WebsocketTransport : public APITransport
{
public:
    WebsocketTransport();
    ~WebsocketTransport() override;
    WebsocketTransport(const WebsocketTransport &) = delete;
    WebsocketTransport &operator=(const WebsocketTransport &) = delete;

    // Throws ZLVError when the worker cannot be reached, refuses the connection, closes it, or
    // does not answer in time. Never call it on the transport's own thread.
    QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) override;
    // Bulk data travels in a binary frame right after the request or answer that announces it
    // ("binary": its byte count).
    Answer exchange_with_data(const WebsClient &webs_client, const QJsonObject &request,
                              const QByteArray &data = {}) override;

    // Milliseconds a request of a type waits for its answer (default: DEFAULT_TIMEOUT_MSEC).
    void set_timeout_msec(const QString &request_type, int msec);
    void set_default_timeout_msec(int msec);
    int timeout_msec(const QString &request_type) const;

    // Closes the connection to a worker, failing its requests in flight (the worker stopped).
    void disconnect_node(const CloudNode &node);

    static constexpr int DEFAULT_TIMEOUT_MSEC = 120000;
    static constexpr int CONNECT_TIMEOUT_MSEC = 10000;
    static constexpr int KILL_WORKER_TIMEOUT_MSEC = 10000;

private:
    class Private;
    std::unique_ptr<Private> d;
};
