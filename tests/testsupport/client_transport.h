#pragma once

// The client's websocket transport, the API manager's for as long as the fixture lives: tests of
// a real worker make one in init() or initTestCase() and drop it after.

#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"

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
