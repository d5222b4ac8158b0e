/*
 * Reads URLs into memory, as a JSON object, or streamed into a file. The network reads go through
 * get, which splits the URL, checks its scheme, sends one request per hop and follows redirects
 * itself, so a redirect target faces the same scheme rules as the first address. fetch_url and
 * download_to_file pass get different receivers, and those enforce the size limits while bytes
 * arrive. A receiver can only stop the transfer, so the reason is kept in local flags that the
 * caller checks before get's own error text.
 */
#include "desktop/http_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace mirvel::desktop {

namespace {

struct UrlParts {
    std::string scheme;  // "http" / "https"
    std::string origin;  // scheme://host[:port]
    std::string path;    // path and query, "/" at least
};

bool split_url(const std::string& url, UrlParts& out) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    out.scheme = url.substr(0, sep);
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t end = url.find_first_of("/?#", sep + 3);
    if (end == std::string::npos) end = url.size();
    if (end == sep + 3) return false;
    out.origin = out.scheme + "://" + url.substr(sep + 3, end - sep - 3);
    std::string rest = url.substr(end);
    if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
    out.path = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
    return true;
}

std::string resolve_location(const UrlParts& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    if (!location.empty() && location[0] == '/') return base.origin + location;
    // A relative target replaces what follows the last slash: "/a/b" with "c" gives "/a/c".
    // split_url makes the path start with a slash, so one is found.
    const std::string dir = base.path.substr(0, base.path.find_last_of('/') + 1);
    return base.origin + dir + location;
}

// An empty result means the scheme is accepted. It expects the lower case that split_url produces.
std::string scheme_refusal(const std::string& scheme, const FetchOptions& o) {
    if (scheme == "https") return {};
    if (scheme == "http" && o.allow_http) return {};
    return "不支持的地址协议：" + scheme;
}

std::unique_ptr<httplib::Client> client_for(const UrlParts& u, const FetchOptions& o) {
    auto c = std::make_unique<httplib::Client>(u.origin);
    // httplib takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 µs.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(o.timeout);
    const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(o.timeout - secs);
    c->set_connection_timeout(secs.count(), usecs.count());
    c->set_read_timeout(secs.count(), usecs.count());
    c->set_write_timeout(secs.count(), usecs.count());
    // httplib must not follow redirects itself, or they would bypass the scheme checks in get.
    c->set_follow_location(false);
    c->set_keep_alive(false);
    if (!o.ca_file.empty()) c->set_ca_cert_path(o.ca_file.c_str());
    return c;
}

std::string transport_error(const httplib::Result& r) {
    const auto e = r.error();
    return "网络错误 " + std::to_string(static_cast<int>(e)) + "：" + httplib::to_string(e);
}

// One GET with redirects by hand; `receiver` gets the final 200 answer's body.
FetchResult get(const std::string& url, const FetchOptions& o,
                const std::function<bool(const httplib::Response&)>& on_response,
                const std::function<bool(const char*, size_t)>& receiver) {
    FetchResult out;
    std::string current = url;
    bool was_https = false;
    // Hop 0 is the first request and hops 1 to 5 follow redirects. If the request at hop 5 is
    // redirected too, the loop ends with the error below it.
    for (int hop = 0; hop <= 5; ++hop) {
        UrlParts u;
        if (!split_url(current, u)) {
            out.error = "地址无效：" + current;
            return out;
        }
        if (std::string refusal = scheme_refusal(u.scheme, o); !refusal.empty()) {
            out.error = refusal;
            return out;
        }
        // Applies even when allow_http is set. was_https stays true once set, so no later hop can
        // drop back to http.
        if (was_https && u.scheme != "https") {
            out.error = "拒绝从 https 重定向到 " + u.scheme;
            return out;
        }
        was_https = was_https || u.scheme == "https";
        auto client = client_for(u, o);
        int status = 0;
        std::string location;
        httplib::Result r = client->Get(
            u.path.c_str(), httplib::Headers{},
            [&](const httplib::Response& res) {
                // Kept outside the result because returning false here makes httplib report a
                // cancelled request with no response to read. For the same reason the redirect and
                // status checks below come before the check of r.
                status = res.status;
                if (status >= 300 && status < 400) {
                    location = res.get_header_value("Location");
                    return false;
                }
                if (status != 200) return false;
                return on_response ? on_response(res) : true;
            },
            [&](const char* data, size_t n) { return receiver(data, n); });
        if (status >= 300 && status < 400) {
            // A 3xx answer without a target, such as 304, ends as a plain HTTP error.
            if (location.empty()) {
                out.status = status;
                out.error = "HTTP " + std::to_string(status);
                return out;
            }
            current = resolve_location(u, location);
            continue;
        }
        // Status 0 means no response headers arrived, which is left to the transport error below.
        if (status != 0 && status != 200) {
            out.status = status;
            out.error = "HTTP " + std::to_string(status);
            return out;
        }
        if (!r) {
            // Cancelled after a 200 means that on_response or the receiver stopped the transfer;
            // other failures get the transport's text.
            out.error = r.error() == httplib::Error::Canceled && status == 200 ? "已取消" : transport_error(r);
            out.status = status;
            return out;
        }
        out.status = r->status;
        out.ok = r->status == 200;
        if (!out.ok) out.error = "HTTP " + std::to_string(r->status);
        return out;
    }
    out.error = "重定向次数过多";
    return out;
}

} // namespace

FetchResult fetch_url(const std::string& url, const FetchOptions& options, size_t max_bytes) {
    if (url.rfind("file://", 0) == 0) {
        FetchResult out;
        if (!options.allow_file) {
            out.error = "不支持的地址协议：file";
            return out;
        }
        std::ifstream in(url.substr(7), std::ios::binary);
        if (!in) {
            out.error = "无法读取文件：" + url.substr(7);
            return out;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        out.body = ss.str();
        if (out.body.size() > max_bytes) {
            out.body.clear();
            out.error = "响应过大";
            return out;
        }
        out.ok = true;
        return out;
    }
    std::string body;
    bool too_big = false;
    FetchResult r = get(url, options, nullptr, [&](const char* data, size_t n) {
        // Checked before appending, so the body never grows past max_bytes; an answer of exactly
        // max_bytes passes.
        if (body.size() + n > max_bytes) {
            too_big = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    // Comes first because the stopped transfer would otherwise be reported as cancelled.
    if (too_big) {
        r.ok = false;
        r.error = "响应过大";
        return r;
    }
    if (r.ok) r.body = std::move(body);
    return r;
}

std::optional<nlohmann::json> fetch_json_object(const std::string& url, const FetchOptions& options,
                                                std::string* error) {
    auto fail = [&](const std::string& text) -> std::optional<nlohmann::json> {
        if (error) *error = text;
        return std::nullopt;
    };
    FetchResult r = fetch_url(url, options);
    if (!r.ok) return fail(r.error.empty() ? "未知原因" : r.error);
    // Files have status 0, so an empty file goes on to the parser and fails as not being an
    // object.
    if (r.body.empty() && r.status == 200) return fail("响应为空");
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next check.
    nlohmann::json value = nlohmann::json::parse(r.body, nullptr, false);
    if (!value.is_object()) return fail("响应不是 JSON 对象");
    return value;
}

std::string download_to_file(const std::string& url, const std::filesystem::path& file, const FetchOptions& options,
                             const std::function<void(int64_t, int64_t)>& progress,
                             const std::atomic<bool>* cancel, int64_t max_bytes) {
    // The file is emptied before the request is sent, so a failed download leaves it empty or
    // partial; nothing here removes it. Mode 0600 applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("无法写入下载文件：") + std::strerror(errno);
    int64_t received = 0, expected = 0;
    bool write_failed = false;
    bool too_long = false;
    FetchResult r = get(
        url, options,
        [&](const httplib::Response& res) {
            const std::string length = res.get_header_value("Content-Length");
            // A missing or unreadable length leaves expected at 0, which progress reports as
            // unknown.
            if (!length.empty()) expected = std::strtoll(length.c_str(), nullptr, 10);
            // An announced length over the limit stops the download before any body is written.
            if (max_bytes > 0 && expected > max_bytes) {
                too_long = true;
                return false;
            }
            if (progress) progress(0, expected);
            return !(cancel && cancel->load());
        },
        [&](const char* data, size_t n) {
            if (cancel && cancel->load()) return false;
            // Compares with the room left, so the sum cannot overflow. With a limit of 100 and 90
            // received, a chunk of 20 exceeds the 10 left and none of it is written.
            if (max_bytes > 0 && static_cast<int64_t>(n) > max_bytes - received) {
                too_long = true;
                return false;
            }
            size_t done = 0;
            // write may take only part of the chunk, so the rest is offered again; an interrupted
            // call is repeated.
            while (done < n) {
                const ssize_t w = ::write(fd, data + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    write_failed = true;
                    return false;
                }
                done += static_cast<size_t>(w);
            }
            received += static_cast<int64_t>(n);
            if (progress) progress(received, expected);
            return true;
        });
    // Flushed to disk before success can be reported. The result is kept so that an earlier cause
    // takes precedence.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The flags are read before r because these stops look alike there. A cancel set after the
    // last byte still counts as cancelled, though the file is complete.
    if (cancel && cancel->load()) return "已取消";
    if (too_long) return "内容超过预期的 " + std::to_string(max_bytes) + " 字节，已停止下载";
    if (write_failed) return "写入下载文件失败";
    if (!r.ok) return r.error.empty() ? "未知原因" : r.error;
    if (!synced) return "写入下载文件失败";
    return {};
}

} // namespace mirvel::desktop
