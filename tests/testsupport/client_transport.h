#pragma once

// The client's websocket transport, the API manager's for as long as the fixture lives: tests of
// a real worker make one in init() or initTestCase() and drop it after.

#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"

#include <QJsonObject>

#include <memory>

struct ClientTransport
{
    std::shared_ptr<WebsocketTransport> transport = std::make_shared<WebsocketTransport>();

    explicit ClientTransport(int timeout_msec = 20000)
    {
        transport->set_default_timeout_msec(timeout_msec);
        api_manager_glbl().set_transport(transport);
    }
    ~ClientTransport() { api_manager_glbl().set_transport({}); }
    ClientTransport(const ClientTransport &) = delete;
    ClientTransport &operator=(const ClientTransport &) = delete;
};

// The real connection as a client on another computer has it: the worker's local socket is not
// its to reach.
class RemoteClientTransport : public APITransport
{
public:
    explicit RemoteClientTransport(std::shared_ptr<APITransport> real) : _real(std::move(real)) {}
    QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) override
    {
        return exchange_with_data(webs_client, request, {}).json;
    }
    Answer exchange_with_data(const WebsClient &webs_client, const QJsonObject &request, const QByteArray &data) override
    {
        Answer answer = _real->exchange_with_data(webs_client, request, data);
        answer.json.remove(QStringLiteral("local_socket"));
        return answer;
    }

private:
    std::shared_ptr<APITransport> _real;
};

