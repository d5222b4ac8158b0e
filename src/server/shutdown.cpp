// Stopping the server over HTTP, only from this machine: by a signed-in
// administrator or by a local program that can read the data directory's
// one-shot token file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <httplib.h>

#include "core/context.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/log.h"
#include "http/http_json.h"
#include "http/roles.h"
#include "server/http_server.h"
#include "server/server_routes.h"

namespace mirvel {

namespace {

// Issues a one-shot shutdown token, held in memory and in an owner-only file, and serves the POST
// route that stops the server. issue() publishes the file first and only then remembers the token;
// the route tests the caller's address, then the administrator role, then consume(), which spends
// the token. One mutex guards the token, its path and the consumed flag. The loop here resumes
// after short or interrupted writes, so issue() sees success only when the whole token was
// written.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool is_loopback_address(std::string_view address) {
    if (address.empty()) return false;
    const std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr) == 0x7F000001u;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    return std::memcmp(&v6, kLoopback, 16) == 0 || std::memcmp(&v6, kMapped, 16) == 0;
}

bool ShutdownToken::issue(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the file work, so a failure below leaves no token that consume() would
    // accept, the earlier one included.
    token_.clear();
    path_.clear();
    consumed_ = false;
    const std::string token = random_hex(32);
    // Written to a private temporary file beside the target (created owner
    // only, O_EXCL, whatever the umask) and renamed over it: a reader finds
    // the previous file or the whole new token, never a half-written one, and
    // nothing put at the path beforehand (a link) is followed.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Flushed before the rename, so the final name is not given to contents still waiting to be
    // written.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, token) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    token_ = token;
    path_ = path;
    return true;
}

// A wrong guess returns before anything changes, so the right token still works afterwards. A
// match is spent under the lock, so of two callers presenting the same token only one gets true.
bool ShutdownToken::consume(std::string_view presented) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (consumed_ || token_.empty() || presented.empty()) return false;
    if (!constant_time_equals(std::string(presented), token_)) return false;
    consumed_ = true;
    token_.clear();
    if (::unlink(path_.c_str()) != 0) {
        log_message(LogLevel::WARN, "关闭令牌文件删除失败: " + path_ + "（" + std::strerror(errno) + "）");
    }
    return true;
}

bool ShutdownToken::issued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !token_.empty() && !consumed_;
}

// Still names the file after the token is consumed; empty after a failed issue().
std::string ShutdownToken::file_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void register_shutdown_route(HttpServer& server, httplib::Server& library) {
    library.Post("/api/system/shutdown", [&server](const httplib::Request& req, httplib::Response& res) {
        if (!is_loopback_address(req.remote_addr)) {
            json_error(res, 403, "FORBIDDEN", "仅允许本机访问");
            return;
        }
        const RequestContext& ctx = current_context();
        std::string via;
        // The session is tried first, so an administrator's request leaves the one-shot token
        // unspent.
        if (ctx.role == "admin" && role_has_permission(ctx.role, "setting.write")) {
            via = "session";
        } else if (server.shutdown_token().consume(req.get_header_value("X-Mirvel-Shutdown-Token"))) {
            via = "token";
        } else if (!ctx.role.empty()) {
            json_error(res, 403, "FORBIDDEN", "仅管理员可关闭服务");
            return;
        } else {
            json_error(res, 401, "UNAUTHORIZED", "未登录或会话已过期");
            return;
        }
        // A failed audit write is logged and the shutdown still goes ahead.
        try {
            const std::string detail = "来源=" + via + " 客户端=" + req.remote_addr;
            server.services().db.write(
                [&](sqlite3* conn) { audit_write(conn, "shutdown", "system", 0, "", detail); });
        } catch (const std::exception& e) {
            log_message(LogLevel::WARN, std::string("关闭审计写入失败: ") + e.what());
        }
        server.request_shutdown(std::chrono::milliseconds(100));
        json_ok(res, nlohmann::json{{"status", "stopping"}});
    });
}

} // namespace mirvel
