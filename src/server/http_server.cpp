#include "server/http_server.h"

#include <sys/socket.h>

#include <httplib.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "http/http_json.h"
#include "http/large_answers.h"
#include "server/auth_state.h"
#include "server/connections.h"
#include "server/gate.h"
#include "server/server_routes.h"
#include "server/update_routes.h"
#include "server/users.h"
#include "update/server_updater.h"

namespace mirvel {

namespace {

constexpr time_t kTimeoutSeconds = 15;
constexpr time_t kKeepAliveWaitSeconds = 2;
constexpr size_t kKeepAliveRequests = 1000;
constexpr size_t kExportDetailBytes = 400;

// Control bytes of a request path are written as \xHH so a request cannot
// forge log lines.
std::string escape_for_log(std::string_view text) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_export_request(const httplib::Request& req, const httplib::Response& res) {
    if (res.status != 200 || req.method != "GET") return false;
    if (ends_with(req.path, "/export")) return true;
    auto range = req.params.equal_range("format");
    if (range.first == range.second) return false;
    const std::string& format = range.first->second;  // the first value in arrival order
    return format == "csv" || format == "xlsx";
}

// Decoded query parameters as name=value joined by "&", in the library's
// order (by name, equal names in arrival order).
std::string export_detail(const httplib::Request& req) {
    std::string text;
    for (const auto& [name, value] : req.params) {
        if (!text.empty()) text += '&';
        text += name;
        text += '=';
        text += value;
    }
    return clean_audit_text(text, kExportDetailBytes);
}

} // namespace

HttpServer::HttpServer(ServerServices services, ServerInfo info, std::string startup_token,
                       RouteRegistrar module_routes)
    : services_(std::move(services)),
      info_(std::move(info)),
      startup_token_(std::move(startup_token)),
      startup_token_deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(600)) {
    auth = make_auth_state(*this);
    server_ = std::make_unique<ConnectionServer>();
    // The route modules' long lists ask this connection layer for their slots.
    set_large_answer_slots({&claim_large_answer, &release_large_answer, &large_answer_bytes});
    ConnectionLimits limits;
    limits.lane_workers = static_cast<size_t>(password_hash_concurrency());
    server_->set_limits(limits);
    // Sign-in verifies a password with argon2id on purpose slowly: a storm of
    // sign-ins waits in its own lane while every other request finds a worker.
    // Health answers on a thread of its own, whatever the workers are doing.
    server_->set_lane([](std::string_view method, std::string_view path) {
        if (method == "POST" && path == "/api/login") return RequestLane::slow;
        if (method == "GET" && path == "/api/health") return RequestLane::quick;
        return RequestLane::ordinary;
    });
    // Bodies are read before the gate sees the request, up to the limit of
    // their path; one declared longer is left unread for the gate to refuse.
    server_->set_body_limit([](std::string_view path) { return request_body_limit(std::string(path)); });

    if (!info_.data_dir.empty()) {
        const std::string path = path_to_utf8(info_.data_dir / ".shutdown-token");
        if (shutdown_token_.issue(path)) {
            log_message(LogLevel::INFO, "关闭令牌已写入 " + path);
        } else {
            log_message(LogLevel::WARN, "关闭令牌写入失败，本次仅管理员会话可触发关闭: " + path);
        }
    }

    server_->set_payload_max_length(kMaxRequestBodyBytes);
    server_->set_read_timeout(kTimeoutSeconds, 0);
    server_->set_write_timeout(kTimeoutSeconds, 0);
    // A connection carries the page's requests one after the other instead of
    // a TCP handshake each; between them it waits without a worker.
    server_->set_keep_alive_max_count(kKeepAliveRequests);
    server_->set_keep_alive_timeout(kKeepAliveWaitSeconds);
    // SO_REUSEADDR only: with SO_REUSEPORT a second server could bind a port
    // that is already in use and silently share its connections. Accepted
    // connections get TCP_NODELAY where they are adopted.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    updater_ = make_server_updater(*this);
    install_hooks();
    register_own_routes(module_routes);
}

HttpServer::~HttpServer() { stop(); }

httplib::Server& HttpServer::library() { return *server_; }

void HttpServer::install_hooks() {
    // Access log: after the answer was written. Nothing may escape a hook:
    // the library calls them outside its own catch.
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        if (request_deferred()) return;  // logged when it is served
        try {
            std::string line = escape_for_log(req.method) + " " + escape_for_log(req.path) + " " +
                               std::to_string(res.status);
            const std::string& id = current_context().request_id;
            if (!id.empty()) line += " req=" + id;
            log_message(LogLevel::INFO, line);
        } catch (...) {
        }
    });

    // Export audit: after the answer is complete, before it is written. A
    // large answer first takes its slot, or becomes the refusal it gets.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        try {
            if (!begin_answer(req, res)) return;  // put off: no answer now
        } catch (...) {
        }
        try {
            if (!is_export_request(req, res)) return;
            const std::string detail = export_detail(req);
            services_.db.write([&](sqlite3* conn) { audit_write(conn, "export", "report", 0, req.path, detail); });
        } catch (const std::exception& e) {
            try { log_message(LogLevel::WARN, std::string("导出审计写入失败: ") + e.what()); } catch (...) {}
        } catch (...) {
            try { log_message(LogLevel::WARN, "导出审计写入失败: 未知异常"); } catch (...) {}
        }
    });

    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            if (request_deferred()) return;  // put off, not failed
            json_from_exception_ptr(res, error);
        });

    // A body refused by the connection layer for its size (one sent without
    // a length) surfaces as the library's 400; it is answered as the 413 it is.
    // Every other refusal the library makes on its own (a request it cannot
    // parse, no route, its own body limit) has no body: it gets the envelope
    // like any answer of ours. Answers with a body are a handler's own, also
    // one that read its body itself and refused it for its size.
    server_->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            if (request_body_over_limit() || res.status == 413) {
                json_error(res, 413, "PAYLOAD_TOO_LARGE", body_limit_message(request_body_limit(req.path)));
                return httplib::Server::HandlerResponse::Handled;
            }
            json_status_error(res, res.status);
            return httplib::Server::HandlerResponse::Handled;
        }));

    // Framing that cannot be trusted never gets here: the connection layer
    // refuses it and closes the connection (it might hide a second request).
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return run_gate(*this, req, res) == GateResult::handled ? httplib::Server::HandlerResponse::Handled
                                                                : httplib::Server::HandlerResponse::Unhandled;
    });
}

void HttpServer::register_own_routes(const RouteRegistrar& module_routes) {
    httplib::Server& s = *server_;
    register_health_route(*this, s);
    register_update_routes(*this, s);
    register_restore_routes(*this, s);
    register_diagnostics_route(*this, s);
    register_auth_routes(*this, s);
    register_shutdown_route(*this, s);
    if (module_routes) module_routes(s);
    // Last, so the static catch-all never hides an API route.
    register_static_routes(s);
}

int HttpServer::bind(const std::string& host, int port) {
    int bound = -1;
    if (port == 0) {
        bound = server_->bind_to_any_port(host);
    } else if (server_->bind_to_port(host, port)) {
        bound = port;
    }
    if (bound <= 0) throw AppError("BIND_FAILED", "无法监听 " + host + ":" + std::to_string(port));
    bound_port_.store(bound);
    return bound;
}

void HttpServer::start_update_scheduler() { updater_->start_scheduler(); }

void HttpServer::serve_async() {
    running_.store(true);
    serve_started_.store(true);
    start_update_scheduler();
    serve_thread_ = std::thread([this] {
        try {
            server_->listen_after_bind();
        } catch (...) {
        }
        serve_done_.store(true);
        running_.store(false);
    });
}

bool HttpServer::serve_blocking() {
    running_.store(true);
    serve_started_.store(true);
    bool ok = server_->listen_after_bind();
    serve_done_.store(true);
    running_.store(false);
    return ok;
}

void HttpServer::close_listener() {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (listener_closed_ || !serve_started_.load()) return;
    // The accept loop may not have started yet; the library ignores a stop
    // that comes before it.
    while (!serve_done_.load() && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!serve_done_.load()) server_->stop();
    listener_closed_ = true;
}

bool HttpServer::request_shutdown(std::chrono::milliseconds delay) {
    if (shutdown_requested_.exchange(true)) return false;
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    stopper_ = std::thread([this, delay] {
        try {
            std::this_thread::sleep_for(delay);
            close_listener();
        } catch (...) {
            // stop() closes the listener itself if this did not.
        }
    });
    return true;
}

void HttpServer::stop() {
    stopping_.store(true);
    if (updater_) updater_->stop();
    const auto join_stopper = [this] {
        std::thread stopper;
        {
            std::lock_guard<std::mutex> lock(stopper_mutex_);
            stopper = std::move(stopper_);
        }
        if (stopper.joinable()) stopper.join();
    };
    join_stopper();
    close_listener();
    if (serve_thread_.joinable()) serve_thread_.join();
    // A request finishing while the loop wound down may have started one.
    join_stopper();
}

} // namespace mirvel
