// The one HTTP server of the system: wraps cpp-httplib's server, installs
// the hooks (access log, export audit, exception, request gate), registers
// its own routes, every module's routes and the static files, and owns the
// state several routes share (tokens, flags, the sign-in state).
// Lifecycle: constructed -> bound -> serving -> stopped -> joined.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/server_info.h"

namespace httplib {
class Server;
}

namespace mirvel {

class ConnectionServer;
class Db;
class SettingService;
class UserService;
class ServerUpdater;

// What the server itself uses (sign-in, the request gate, health, restore,
// updates), built by the composition root.
struct ServerServices {
    Db& db;
    UserService& user;
    SettingService& setting;
    std::filesystem::path backup_dir;  // the directory in effect, resolved at start-up
};

// Adds the business modules' routes; the composition root passes its
// registrar so the server knows no module by name.
using RouteRegistrar = std::function<void(httplib::Server&)>;

// True only for 127.0.0.1, ::1 and ::ffff:127.0.0.1.
bool is_loopback_address(std::string_view address);

// One-shot token that lets a local program stop the server. The token file
// holds 64 hex characters, mode 0600, and is removed once the token is used.
class ShutdownToken {
public:
    // Writes a fresh token into `path`; false (and no token) when it cannot.
    bool issue(const std::string& path);
    // True exactly once, for the right token.
    bool consume(std::string_view presented);
    bool issued() const;
    std::string file_path() const;

private:
    mutable std::mutex mutex_;
    std::string token_;
    std::string path_;
    bool consumed_ = false;
};

// Sessions, the login limiter and whatever else sign-in keeps for the life
// of the server; defined with the sign-in code in server/auth_state.h.
struct AuthState;
class HttpServer;
// Builds the sign-in state (server/auth_routes.cpp).
std::unique_ptr<AuthState> make_auth_state(HttpServer& server);
// Registers the server's own sign-in routes, at their place in the route
// table (server/auth_routes.cpp).
void register_auth_routes(HttpServer& server, httplib::Server& library);

class HttpServer {
public:
    HttpServer(ServerServices services, ServerInfo info, std::string startup_token, RouteRegistrar module_routes);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Port 0 binds any free port. Returns the bound port; AppError
    // "BIND_FAILED" "无法监听 <host>:<port>" on failure.
    int bind(const std::string& host, int port);
    // Serves on a background thread; returns at once.
    void serve_async();
    bool serve_blocking();
    // Closes the listening socket and joins every thread; safe to repeat.
    void stop();

    bool running() const { return running_.load(); }
    int bound_port() const { return bound_port_.load(); }
    bool maintenance() const { return maintenance_.load(); }
    // Freezes writes for the rest of the run (restore apply, update install).
    void enter_maintenance() { maintenance_.store(true); }
    bool shutdown_requested() const { return shutdown_requested_.load(); }
    // Exchanges the shutdown-requested flag for true. Only the caller that
    // changed it starts the stopper thread, which closes the listening
    // socket after `delay`; returns whether this call was that caller.
    bool request_shutdown(std::chrono::milliseconds delay);

    const ServerServices& services() const { return services_; }
    const ServerInfo& info() const { return info_; }
    httplib::Server& library();
    // The connection handling under the library (limits for tests).
    ConnectionServer& connections() { return *server_; }
    ShutdownToken& shutdown_token() { return shutdown_token_; }

    // Local sign-in state (defined in server/auth_routes.cpp).
    bool consume_bootstrap_token(const std::string& token);
    bool local_password_required() const;
    bool local_password_prompt_pending() const;
    void save_local_password_choice(bool enabled);
    bool local_remember_enabled() const;

    // Starts the update scheduler (network mode, auto_check, a manifest).
    void start_update_scheduler();
    ServerUpdater& updater() { return *updater_; }

private:
    void install_hooks();
    void register_own_routes(const RouteRegistrar& module_routes);
    void close_listener();

    ServerServices services_;
    ServerInfo info_;

    // Start-up token of local mode: good for 600 s and one exchange.
    std::string startup_token_;
    std::chrono::steady_clock::time_point startup_token_deadline_;
    std::mutex startup_token_mutex_;
    bool startup_token_consumed_ = false;

public:
    std::unique_ptr<AuthState> auth;

private:
    ShutdownToken shutdown_token_;
    std::atomic<bool> shutdown_requested_{false};
    std::mutex stopper_mutex_;
    std::thread stopper_;
    std::atomic<bool> maintenance_{false};

    // The server's updater: scheduler and download threads, stopped by stop().
    std::unique_ptr<ServerUpdater> updater_;

    std::atomic<bool> stopping_{false};
    std::unique_ptr<ConnectionServer> server_;
    std::thread serve_thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> bound_port_{0};
    std::atomic<bool> serve_started_{false};  // the accept loop was asked to run
    std::atomic<bool> serve_done_{false};     // ... and has returned
    std::mutex close_mutex_;
    bool listener_closed_ = false;
};

} // namespace mirvel
