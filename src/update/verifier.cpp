/*
 * Decides whether a manifest, and optionally a package, agrees with the configured public key, and
 * turns the answer into a code and a message. Both public checks go through verify, which first
 * makes sure the key and any configured script exist and then takes the in-process or the script
 * path. Script runs share one map of earlier exit codes and outputs behind a mutex. The mutex is
 * not held while the child runs, so two callers may run the same check at once and the later
 * result replaces the earlier.
 */
#include "update/verifier.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "update/process_runner.h"
#include "update/signature.h"
#include "update/update_check.h"

namespace mirvel {

namespace {

struct Outcome {
    bool ok = false;
    std::string code;
    std::string message;
};

Outcome refuse(const char* code, std::string message) { return {false, code, std::move(message)}; }

// lstat asks about the name itself, so a dangling link counts as present and the failure shows up
// later, when the file is read.
bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// What tells one version of a file from another without reading it.
std::string file_identity(const std::string& path) {
    // A fixed mark for "no file" keeps the remembered result of a manifest-only check apart from
    // one that included a package.
    if (path.empty()) return "-";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + "|none";
    // Inode and nanoseconds catch a file replaced by one of equal size within the same second. The
    // text is only compared for equality, so the nanoseconds need no padding.
    return path + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "|" +
           std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// Holds the raw exit code and output, not an Outcome, so a remembered refusal passes through
// interpret again and is logged again.
struct RememberedRun {
    int32_t exit_code = 0;
    std::string output;
};

std::mutex g_cache_mutex;
// Built on first use. Callers must hold g_cache_mutex for as long as they use the map or an
// iterator into it.
std::map<std::string, RememberedRun>& cache() {
    static std::map<std::string, RememberedRun> runs;
    return runs;
}
// On reaching this size the whole map is dropped before the next insert; the cost is that
// unchanged files are verified once more.
constexpr size_t kCacheLimit = 256;

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string first_line(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

bool equals_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because tolower is undefined for negative values, which a plain
        // char may hold.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

constexpr const char* kRefusedPrefix = "更新清单签名校验失败：";

Outcome signature_refused(const std::string& reason) {
    log_message(LogLevel::WARN, "更新验签失败：" + reason);
    return refuse("UPDATE_SIGNATURE_INVALID", kRefusedPrefix + reason);
}

// The in-process check; reasons match the shipped tool's last lines.
Outcome verify_in_process(const UpdateSettings& s, const std::string& manifest_file, const std::string& package_file) {
    std::string key_text;
    // An unreadable key means no verdict is possible, so it is reported as unavailable; an
    // unreadable manifest just below counts as a refusal.
    if (!read_file(s.public_key_file, key_text)) return refuse("UPDATE_VERIFY_UNAVAILABLE", "验签工具或公钥不可用");
    std::string text;
    if (!read_file(manifest_file, text)) return signature_refused("无法读取清单");
    // The false argument switches off parse exceptions; bad input comes back as a discarded value,
    // tested on the next line.
    const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return signature_refused("清单不是合法 JSON");
    std::string reason = manifest_signature_error(manifest, first_line(key_text));
    const std::string prefix = "更新验签：";
    if (!reason.empty()) {
        // The reason may already open with this prefix; it is cut off so the final message does
        // not announce the verification twice.
        if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
        return signature_refused(reason);
    }
    if (package_file.empty()) return {true, {}, {}};

    // Size and digest are taken from the manifest only after its signature has been accepted, so
    // the package is measured against signed values.
    const auto size = manifest.find("size");
    const auto sha = manifest.find("sha256");
    if (size == manifest.end() || !size->is_number_integer() || sha == manifest.end() || !sha->is_string()) {
        return signature_refused("清单缺少 size 或 sha256");
    }
    struct stat st {};
    if (::stat(package_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return signature_refused("无法读取安装包");
    // Comparing sizes first turns away a truncated package without reading and hashing all of it.
    if (static_cast<int64_t>(st.st_size) != size->get<int64_t>()) return signature_refused("安装包大小与清单不一致");
    const std::string digest = file_sha256_hex(package_file);
    if (digest.empty()) return signature_refused("无法读取安装包");
    if (!equals_ignoring_case(digest, sha->get<std::string>())) return signature_refused("安装包 SHA-256 与清单不一致");
    return {true, {}, {}};
}

Outcome interpret(int32_t exit_code, const std::string& output) {
    if (exit_code == 0) return {true, {}, {}};
    std::string reason = last_output_line(output);
    // A tool that exits with 3 and prints nothing still yields a reason, built from the number 3
    // and a note that there was no output.
    if (reason.empty()) reason = "退出码 " + std::to_string(exit_code) + "（无输出）";
    log_message(LogLevel::WARN,
                "更新验签失败（exit=" + std::to_string(exit_code) + "）：" + compact_output(output, 600));
    return refuse("UPDATE_SIGNATURE_INVALID", kRefusedPrefix + reason);
}

Outcome verify_with_script(const UpdateSettings& s, const std::string& manifest_file,
                           const std::string& package_file) {
    std::vector<std::string> args = {s.verifier_script, "verify", "--manifest", manifest_file, "--pub",
                                     s.public_key_file};
    if (!package_file.empty()) {
        args.push_back("--file");
        args.push_back(package_file);
    }
    // The key is computed before the run. If a file is replaced while the tool works, the result
    // is stored under the old identity and the next check runs afresh.
    const std::string key = s.verifier_python + "\n" + file_identity(s.verifier_script) + "\n" +
                            file_identity(s.public_key_file) + "\n" + file_identity(manifest_file) + "\n" +
                            file_identity(package_file);
    {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        auto it = cache().find(key);
        if (it != cache().end()) return interpret(it->second.exit_code, it->second.output);
    }

    ProcessOptions options;
    options.time_limit = s.verifier_time_limit;
    const ProcessResult r = run_process_capture(s.verifier_python, args, options);
    // The three tests go in this order because exit_code means something only for a child that
    // started, did not time out and exited by itself. None of these failures is remembered, so the
    // next check tries again.
    if (!r.started) {
        const std::string text = process_failure_text(r);
        log_message(LogLevel::WARN, "更新验签工具启动失败：" + text);
        return refuse("UPDATE_VERIFY_UNAVAILABLE", "无法启动验签工具：" + text);
    }
    if (r.timed_out) {
        log_message(LogLevel::WARN, "更新验签工具超时：" + s.verifier_script);
        return refuse("UPDATE_VERIFY_UNAVAILABLE", "验签工具超时");
    }
    if (!r.exited) {
        const std::string text = process_failure_text(r);
        log_message(LogLevel::WARN, "更新验签失败：" + text);
        return refuse("UPDATE_VERIFY_UNAVAILABLE", "更新清单验签失败：" + text);
    }
    // 127: the interpreter or script could not be executed; installing it
    // changes nothing the key sees, so that answer is not remembered.
    if (r.exit_code != 127) {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        if (cache().size() >= kCacheLimit) cache().clear();
        cache()[key] = {r.exit_code, r.output};
    }
    return interpret(r.exit_code, r.output);
}

Outcome verify(const UpdateSettings& s, const std::string& manifest_file, const std::string& package_file) {
    // Without a key nothing is accepted, whichever verifier is configured.
    if (s.public_key_file.empty()) return refuse("UPDATE_UNVERIFIED", "未配置更新公钥，拒绝使用未验签的清单");
    if (!path_exists(s.public_key_file) || (!s.verifier_script.empty() && !path_exists(s.verifier_script))) {
        return refuse("UPDATE_VERIFY_UNAVAILABLE", "验签工具或公钥不可用");
    }
    // An exception from either path becomes an ordinary refusal, so callers have only the result
    // to look at.
    try {
        if (s.verifier_script.empty()) return verify_in_process(s, manifest_file, package_file);
        return verify_with_script(s, manifest_file, package_file);
    } catch (const std::exception& e) {
        log_message(LogLevel::WARN, std::string("更新验签失败：") + e.what());
        return refuse("UPDATE_VERIFY_UNAVAILABLE", std::string("更新清单验签失败：") + e.what());
    }
}

} // namespace

bool verify_manifest_signature(const UpdateSettings& settings, const std::string& manifest_file,
                               const std::string& package_file, UpdateCheckResult& result) {
    const Outcome o = verify(settings, manifest_file, package_file);
    if (o.ok) return true;
    result.code = o.code;
    result.message = o.message;
    return false;
}

PackageVerifyResult verify_package(const UpdateSettings& settings, const std::string& manifest_file,
                                   const std::string& package_file) {
    // An empty package path means "manifest alone" to verify. path_exists is false for an empty
    // path, so this test also keeps a missing name from passing as a successful package check.
    if (!path_exists(package_file)) return {false, "UPDATE_PACKAGE_MISSING", "安装包不存在，请先下载"};
    const Outcome o = verify(settings, manifest_file, package_file);
    return {o.ok, o.code, o.message};
}

std::string file_sha256_hex(const std::filesystem::path& path) {
    // The two unique_ptrs close the file and free the digest context on every early return below.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return {};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<unsigned char> buf(1 << 16);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return {};
    }
    // fread returns 0 both at the end and on an error. Without this test a failed read would yield
    // the valid-looking hash of only the first part of the file.
    if (std::ferror(f.get())) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x3A becomes "3a", and the 32 bytes of SHA-256 become 64
        // characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

void clear_verifier_cache() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    cache().clear();
}

} // namespace mirvel
