// The shell's own HTTP reads: the local server's health (plain http on
// loopback) and, for the updater, the manifest (https or file) and package
// downloads (https only). Redirects are followed by hand, at most 5, and
// never from https to anything else. Blocking; never on the main thread
// except the one health read before the first page load.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirvel::desktop {

struct FetchOptions {
    std::chrono::milliseconds timeout{10000};  // connect, read and write each
    bool allow_http = false;                   // plain http (the local server)
    bool allow_file = false;                   // file:// (a manifest on disk)
    std::string ca_file;                       // empty: the system's trust store
};

struct FetchResult {
    bool ok = false;
    int status = 0;         // HTTP status, 0 for a file or a transport failure
    std::string body;
    std::string error;      // when !ok: "HTTP 404", "网络错误 …", …
};

// GET of a whole (small) answer, at most `max_bytes`.
FetchResult fetch_url(const std::string& url, const FetchOptions& options, size_t max_bytes = 4 << 20);

// The manifest and health reads: a JSON object or nothing with `error`
// ("HTTP 404", "响应为空", "响应不是 JSON 对象", the transport's text).
std::optional<nlohmann::json> fetch_json_object(const std::string& url, const FetchOptions& options,
                                                std::string* error);

// Streams a GET into `file` (created or truncated). `progress(received,
// expected)` with expected 0 when unknown; `cancel` stops it. A body longer
// than `max_bytes` (above 0) is refused: the transfer stops there and the
// file never holds more. Empty on success, else the reason.
std::string download_to_file(const std::string& url, const std::filesystem::path& file, const FetchOptions& options,
                             const std::function<void(int64_t, int64_t)>& progress,
                             const std::atomic<bool>* cancel, int64_t max_bytes = 0);

using JsonFetch = std::function<std::optional<nlohmann::json>(const std::string& url, std::string* error)>;

} // namespace mirvel::desktop
