/*
 * Decides which manifest file the update check will read and, when a URL is configured, refreshes
 * the local copy first. sync_update_manifest answers from a young cache, or from a recent failure
 * note beside it, before it starts curl. A fetched file lands next to the cache, passes
 * check_download and only then takes the cache's name; failures from creating the folder onward go
 * through fall_back, which makes an existing cache the answer. The cache's modification time and
 * the note carry state from call to call, and sync_update_manifest uses both under
 * g_manifest_mutex.
 */
#include "update/manifest_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "update/manifest.h"
#include "update/process_runner.h"
#include "update/update_check.h"
#include "update/verifier.h"

namespace mirvel {

// Taken before the cache is looked at and held until the return, so a caller that had to wait sees
// the earlier caller's new cache or failure note.
std::mutex g_manifest_mutex;

namespace {

// curl is bounded by its own --max-time; this only keeps a wedged child
// from holding the manifest lock for ever.
constexpr std::chrono::seconds kFetchLimit{30};

// Nothing when stat fails; the caller then does not count the cache as fresh.
std::optional<int64_t> modified_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtime);
}

struct Remembered {
    int64_t at = 0;
    std::string message;
};

// The first line is the failure time in decimal, the rest its message. An absent file, an empty
// first line or a bad number gives nothing, and the caller goes on to fetch.
std::optional<Remembered> read_error_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string first;
    if (!std::getline(in, first)) return std::nullopt;
    if (first.empty()) return std::nullopt;
    Remembered r;
    try {
        size_t used = 0;
        r.at = std::stoll(first, &used);
        // stoll stops at the first non-digit: "17x" gives 17 with used = 2 against a size of 3 and
        // is refused. No number at all, or one too large, throws instead.
        if (used != first.size()) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        // The newline goes between lines only, so the one fall_back writes at the end is not read
        // back.
        if (any) r.message += '\n';
        r.message += line;
        any = true;
    }
    return r;
}

// Owner-only, replaced whole; a failure is skipped silently.
void write_private_file(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL fails on a name that exists, links included, which is why a leftover is unlinked
    // first.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write counts as a failure and leaves the previous file at `path` as it was.
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// With a cache the result is ok but keeps its code, so the caller can use the old copy and still
// report why. Without one, ok stays false and no note is written, so the next call tries again at
// once.
ManifestSyncResult fall_back(const std::string& cache, bool cache_existed, int64_t now, const std::string& code,
                             const std::string& message) {
    ManifestSyncResult r;
    r.manifest_path = cache;
    r.code = code;
    r.message = message;
    if (!cache_existed) return r;
    write_private_file(cache + ".error", std::to_string(now) + "\n" + message + "\n");
    log_message(LogLevel::WARN, "更新：远端清单不可用，回退到本地缓存（" + code + "）：" + message);
    r.ok = true;
    return r;
}

// The checks a fetched manifest must pass before it may become the cache.
bool check_download(const UpdateSettings& s, const std::string& download, std::string& code, std::string& message) {
    std::ifstream in(download, std::ios::binary);
    if (!in) {
        code = "UPDATE_MANIFEST_UNREADABLE";
        message = "更新清单不可读：" + download;
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // The last argument turns exceptions off; bad JSON comes back as a discarded value.
    const nlohmann::json value = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (value.is_discarded()) {
        code = "UPDATE_MANIFEST_INVALID_JSON";
        message = "更新清单不是合法 JSON";
        return false;
    }
    UpdateManifest manifest;
    ManifestError error;
    if (!parse_manifest(value, manifest, error)) {
        code = error.code;
        message = error.message;
        return false;
    }
    // An empty channel setting accepts a manifest of either channel.
    if (!s.channel.empty() && manifest.channel != s.channel) {
        code = "UPDATE_CHANNEL_UNAVAILABLE";
        message = "当前通道没有可用清单";
        return false;
    }
    UpdateCheckResult verdict;
    if (!verify_manifest_signature(s, download, "", verdict)) {
        code = verdict.code;
        message = verdict.message;
        return false;
    }
    return true;
}

} // namespace

ManifestSyncResult sync_update_manifest(const UpdateSettings& s, int64_t now) {
    ManifestSyncResult r;
    if (s.manifest_url.empty()) {
        // The path is passed on without a test that the file exists.
        r.ok = !s.manifest_file.empty();
        r.manifest_path = s.manifest_file;
        if (!r.ok) {
            r.code = "UPDATE_NOT_CONFIGURED";
            r.message = "未配置更新清单（[update] manifest_file / manifest_url）";
        }
        return r;
    }
    if (s.manifest_cache_path.empty()) {
        r.code = "UPDATE_MANIFEST_CACHE_MISSING";
        r.message = "配置了 manifest_url 但缺少本地缓存路径";
        return r;
    }
    const std::string& cache = s.manifest_cache_path;
    r.manifest_path = cache;
    std::lock_guard<std::mutex> lock(g_manifest_mutex);

    const bool cache_exists = file_exists(cache);
    if (cache_exists) {
        const auto mtime = modified_at(cache);
        // With a maximum age of 3600 and a file time of 1000000, 1003599 is still fresh and
        // 1003600 is not. A file time in the future or a maximum age below 1 leads past this
        // return.
        if (mtime && *mtime >= 1 && now >= *mtime && s.manifest_cache_max_age >= 1 &&
            now - *mtime < s.manifest_cache_max_age) {
            r.ok = true;
            return r;
        }
        if (auto remembered = read_error_file(cache + ".error")) {
            const int64_t age = now - remembered->at;
            // A note dated 1000 holds off curl up to 1059; at 1060, or if the clock went back
            // before 1000, a fetch is tried. The note keeps no code, so whatever failed is
            // reported here as unreachable.
            if (remembered->at >= 1 && age >= 0 && age <= 59) {
                r.ok = true;
                r.code = "UPDATE_MANIFEST_UNREACHABLE";
                r.message = remembered->message.empty() ? "远端清单暂不可用，稍后重试" : remembered->message;
                return r;
            }
        }
    }

    const std::filesystem::path cache_path(cache);
    const std::filesystem::path cache_dir = cache_path.parent_path();
    // The updates folder is the cache's third ancestor (updates/manifest/<channel>).
    const std::filesystem::path root = cache_dir.parent_path().parent_path();
    // For updates/manifest/stable/m.json the folder is updates/manifest/stable and the root is
    // updates.
    if (!make_private_dirs(root, cache_dir)) {
        return fall_back(cache, cache_exists, now, "UPDATE_MANIFEST_CACHE_UNWRITABLE",
                         "无法创建更新清单缓存目录：" + std::string(std::strerror(errno)));
    }

    // Beside the cache, so the later rename stays within one folder. Leftovers are unlinked first,
    // so a file found after curl comes from this run.
    const std::string download = cache + ".download";
    ::unlink(download.c_str());
    std::vector<std::string> args;
    // A prefix test; for such a URL redirects must stay on https too.
    if (s.manifest_url.rfind("https://", 0) == 0) {
        args = {"--proto", "=https", "--proto-redir", "=https"};
    }
    // -f turns an HTTP error status into a failing exit code instead of a saved error page. The 20
    // s limit lies below kFetchLimit, so curl normally ends by itself and can say why.
    for (const char* a : {"--max-filesize", "1048576", "-f", "-L", "--silent", "--show-error", "--connect-timeout",
                          "5", "--max-time", "20", "--output"}) {
        args.push_back(a);
    }
    args.push_back(download);
    args.push_back(s.manifest_url);
    ProcessOptions options;
    options.time_limit = kFetchLimit;
    const ProcessResult fetch = run_process_capture("curl", args, options);
    const bool fetched = fetch.started && fetch.exited && fetch.exit_code == 0 && file_exists(download);

    if (!fetched) {
        ::unlink(download.c_str());
        std::string message;
        if (!fetch.started) {
            message = "无法启动 curl 拉取更新清单：" + process_failure_text(fetch);
        } else if (!fetch.exited) {
            message = "拉取更新清单失败：" + process_failure_text(fetch);
        } else {
            std::string detail = compact_output(fetch.output, 600);
            // curl can exit with 0 and still leave no file, so the two cases get different texts.
            if (detail.empty()) detail = fetch.exit_code != 0 ? "无输出" : "curl 已正常退出，但未生成清单文件";
            message = "拉取更新清单失败（exit=" + std::to_string(fetch.exit_code) + "）：" + detail;
        }
        return fall_back(cache, cache_exists, now, "UPDATE_MANIFEST_UNREACHABLE", message);
    }

    ::chmod(download.c_str(), 0600);  // the folder is private already; the file too
    std::string code, message;
    if (!check_download(s, download, code, message)) {
        ::unlink(download.c_str());
        log_message(LogLevel::WARN, "更新：远端清单校验失败，未写入缓存（" + code + "）：" + message);
        return fall_back(cache, cache_exists, now, code, message);
    }
    // rename keeps the modification time, so the cache's age counts from the download. The failure
    // note is dropped only once the new cache is in place.
    if (::rename(download.c_str(), cache.c_str()) != 0) {
        ::unlink(download.c_str());
        return fall_back(cache, cache_exists, now, "UPDATE_MANIFEST_CACHE_UNWRITABLE", "更新清单写入缓存失败");
    }
    ::unlink((cache + ".error").c_str());
    log_message(LogLevel::INFO, "更新：已从厂商更新源刷新清单 " + cache);
    r.ok = true;
    r.refreshed = true;
    return r;
}

} // namespace mirvel
