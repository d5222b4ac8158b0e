// The real server on loopback for the benchmarks that measure through HTTP,
// and a client signed in as the administrator on a kept connection.
#pragma once
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace mirvel {
class HttpServer;
struct Services;
} // namespace mirvel

namespace mirvel::bench {

class LoopbackServer {
public:
    // Serves `services` in network mode on 127.0.0.1 at a free port.
    LoopbackServer(Services& services, const std::filesystem::path& data_dir);
    ~LoopbackServer();
    int port() const { return port_; }

private:
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
};

struct SignedIn {
    std::unique_ptr<httplib::Client> http;
    httplib::Headers headers;  // API version, CSRF token and session cookie
};

// Signs in as `user`; exits the program when that fails.
SignedIn sign_in(int port, const std::string& user, const std::string& password);

} // namespace mirvel::bench
