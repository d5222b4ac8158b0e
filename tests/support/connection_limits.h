// A test server whose connection layer runs with limits a test changes,
// so that slow-client rules can be met within a test's time.
#pragma once
#include <functional>

#include "server/connections.h"
#include "support/test_server.h"

namespace mirvel::test {

// `routes` (optional) first adds what the test serves; then the limits are
// the server's own, changed by `change`.
inline TestServerOptions with_limits(std::function<void(ConnectionLimits&)> change,
                                     std::function<void(HttpServer&, httplib::Server&)> routes = {}) {
    TestServerOptions options;
    options.before_serve = [change, routes](HttpServer& server, httplib::Server& library) {
        if (routes) routes(server, library);
        ConnectionLimits limits = server.connections().limits();
        change(limits);
        server.connections().set_limits(limits);
    };
    return options;
}

} // namespace mirvel::test
