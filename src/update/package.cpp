/*
 * Downloads the package a manifest names and later prepares it to replace the running program.
 * download_update_package empties the folder of older packages, runs curl and keeps the file only
 * if its size, SHA-256 and verify_package all pass. stage_update_package runs after it, repeats
 * those checks because the file has lain on disk since, and hands back either the package itself
 * or the program found inside an unpacked zip. The two share no memory, only the folder, in which
 * package and staging directory must be siblings. Each reports a refusal as a code and message
 * with ok left false.
 */
#include "update/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "update/process_runner.h"
#include "update/verifier.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

// ASCII ranges instead of isalnum, so the locale has no say. Slashes are not in the set, which
// keeps a cleaned name a single path component.
bool safe_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// A file that cannot be examined counts as 0 bytes, which digest_matches refuses for a manifest
// size of 1 or more.
int64_t bytes_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The cast matters: tolower is undefined for a negative char.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Size and SHA-256 computed here, before any verifier runs.
bool digest_matches(const UpdateManifest& m, const fs::path& file, UpdatePackageResult& r) {
    const int64_t actual = bytes_of(file);
    // The size goes first because it is cheap; a file of the wrong length is refused without being
    // hashed.
    if (m.size > 0 && actual != m.size) {
        r.code = "UPDATE_SIZE_MISMATCH";
        r.message = "安装包大小与清单不一致：清单 " + std::to_string(m.size) + " 字节，实际 " + std::to_string(actual) +
                    " 字节";
        return false;
    }
    // The manifest may write its digits in either case, so both sides are lowered.
    if (lower(file_sha256_hex(file)) != lower(m.sha256)) {
        r.code = "UPDATE_SIGNATURE_INVALID";
        r.message = "安装包 SHA-256 与清单不一致";
        return false;
    }
    return true;
}

// Compares path text only and never touches the disk. The filename tests are needed: for dir /u,
// the entry /u/sub/.. normalises to /u/, whose parent is /u, and would otherwise pass as a child.
bool is_direct_child(const fs::path& dir, const fs::path& entry) {
    return entry.lexically_normal().parent_path() == dir.lexically_normal() && entry.filename() != "." &&
           entry.filename() != "..";
}

// The regular file (a link never counts) named `name` nearest the top of
// `root`, the lowest path among equals; whose real path lies in `root`.
fs::path find_payload(const fs::path& root, const std::string& name) {
    std::error_code ec;
    // The real paths of candidates are compared with this one, so the root has to be resolved as
    // well; otherwise a link above it would make its own files look foreign.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return {};
    fs::path best;
    size_t best_depth = SIZE_MAX;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename() != name) continue;
        // An error here skips just this entry: `continue` runs increment, which sets `ec` anew
        // before the loop tests it.
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::is_regular_file(st)) continue;
        const fs::path real = fs::canonical(p, ec);
        if (ec) continue;
        const auto rel = real.lexically_relative(real_root);
        // For a real root /u/s, a file really at /u/other/app becomes ../other/app and is passed
        // over.
        if (rel.empty() || *rel.begin() == "..") continue;
        const size_t depth = static_cast<size_t>(it.depth());
        // With a/app and b/app both at depth 1, a/app wins whatever order the directory is listed
        // in; an app at depth 0 beats both.
        if (depth < best_depth || (depth == best_depth && p < best)) {
            best = p;
            best_depth = depth;
        }
    }
    return best;
}

// Drops the error, so a cleanup that fails does not hide the result being returned.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

} // namespace

// Depends on the manifest alone, so the same release gives the same path in later calls. Version
// 1.2.0, build 45 and a URL ending in /d/App%20x.zip?t=1 give 1.2.0-45-App_20x.zip.
fs::path update_package_path(const fs::path& dir, const UpdateManifest& m) {
    std::string url = m.url;
    // Query and fragment go before the last slash is sought, since they may contain slashes
    // themselves.
    const size_t cut = url.find_first_of("#?");
    if (cut != std::string::npos) url.resize(cut);
    const size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    for (char& c : name) {
        if (!safe_byte(c)) c = '_';
    }
    // A URL ending in a slash leaves an empty name.
    if (name.empty() || name == "." || name == "..") name = "update-package";
    return dir / (m.version + "-" + std::to_string(m.build) + "-" + name);
}

// Removes regular files directly in `dir`; directories, such as staging ones, and links stay. An
// empty `keep` spares nothing.
void remove_update_packages(const fs::path& dir, const fs::path& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    const fs::path keep_name = keep.filename();
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        const fs::file_status st = fs::symlink_status(it->path(), st_ec);
        if (st_ec || !fs::is_regular_file(st)) continue;
        // Compared by name, so `keep` may spell the folder differently.
        if (!keep.empty() && it->path().filename() == keep_name) continue;
        remove_quietly(it->path());
    }
}

UpdatePackageResult download_update_package(const UpdateSettings& settings, const std::string& manifest_file,
                                            const UpdateManifest& m, const fs::path& dir,
                                            const std::atomic<bool>* cancel) {
    UpdatePackageResult r;
    r.file = update_package_path(dir, m);
    r.sha256 = m.sha256;
    const std::string name = r.file.filename().string();
    if (!make_private_dirs(dir, dir)) {
        r.code = "UPDATE_DOWNLOAD_FAILED";
        r.message = "无法创建下载目录：" + std::string(std::strerror(errno));
        log_message(LogLevel::WARN, "更新下载失败：" + r.message);
        return r;
    }
    remove_update_packages(dir, r.file);
    // An earlier download of the same release goes too, so the existence test after curl speaks
    // for this run alone.
    remove_quietly(r.file);
    // Looked at once before curl starts; the older packages are already gone by now.
    if (cancel && cancel->load()) {
        r.code = "UPDATE_DOWNLOAD_CANCELED";
        r.message = "已取消下载";
        log_message(LogLevel::INFO, "更新下载已取消：" + name);
        return r;
    }

    // The manifest's size doubles as curl's limit, so a larger file is refused there; a smaller
    // one is left to digest_matches. -f makes an HTTP error status a failing exit code.
    const std::vector<std::string> args = {"--proto", "=https", "--proto-redir", "=https", "--max-filesize",
                                           std::to_string(m.size), "-f", "-L", "--silent", "--show-error",
                                           "--connect-timeout", "10", "--max-time", "600", "--output",
                                           r.file.string(), m.url};
    ProcessOptions options;
    options.cancel = cancel;
    options.time_limit = std::chrono::seconds(660);  // curl's own limit plus a margin
    const ProcessResult run = run_process_capture("curl", args, options);
    // Tested first, so that a run stopped on request is reported as canceled and not as a failed
    // download.
    if (run.canceled) {
        remove_quietly(r.file);
        r.code = "UPDATE_DOWNLOAD_CANCELED";
        r.message = "已取消下载";
        log_message(LogLevel::INFO, "更新下载已取消：" + name);
        return r;
    }
    if (!run.started) {
        r.code = "UPDATE_DOWNLOAD_UNAVAILABLE";
        r.message = "无法启动 curl 下载安装包：" + process_failure_text(run);
        log_message(LogLevel::WARN, "更新下载失败：" + r.message);
        return r;
    }
    if (!run.exited || run.timed_out) {
        remove_quietly(r.file);
        r.code = "UPDATE_DOWNLOAD_FAILED";
        r.message = "下载安装包失败：" + (run.timed_out ? std::string("下载超时") : process_failure_text(run));
        log_message(LogLevel::WARN, "更新下载失败：" + r.message);
        return r;
    }
    if (run.exit_code != 0) {
        remove_quietly(r.file);
        r.code = "UPDATE_DOWNLOAD_FAILED";
        r.message = "下载安装包失败：" + package_command_error(run);
        log_message(LogLevel::WARN, "更新下载失败（exit=" + std::to_string(run.exit_code) + "）：" +
                                        compact_output(run.output, 600));
        return r;
    }
    std::error_code ec;
    if (!fs::exists(r.file, ec)) {
        r.code = "UPDATE_DOWNLOAD_FAILED";
        r.message = "下载安装包失败：curl 已正常退出，但未生成安装包文件";
        log_message(LogLevel::WARN, "更新下载失败：未生成安装包文件 " + r.file.string());
        return r;
    }
    ::chmod(r.file.c_str(), 0600);
    // Set before the checks, so a refused download still reports the size it had.
    r.size = bytes_of(r.file);
    if (!digest_matches(m, r.file, r)) {
        remove_quietly(r.file);
        log_message(LogLevel::WARN, "更新安装包校验失败，已删除下载文件：" + r.code + " " + r.message);
        return r;
    }
    // Runs last, on a file whose size and hash already match the manifest.
    const PackageVerifyResult verified = verify_package(settings, manifest_file, r.file.string());
    if (!verified.ok) {
        remove_quietly(r.file);
        r.code = verified.code;
        r.message = verified.message;
        log_message(LogLevel::WARN, "更新安装包校验失败，已删除下载文件：" + r.code + " " + r.message);
        return r;
    }
    r.ok = true;
    log_message(LogLevel::INFO, "更新安装包下载并校验通过：" + name + " 字节=" + std::to_string(r.size) +
                                    " sha256=" + m.sha256);
    return r;
}

UpdatePackageResult stage_update_package(const UpdateSettings& settings, const std::string& manifest_file,
                                         const UpdateManifest& m, const fs::path& package, const fs::path& staging,
                                         const fs::path& executable) {
    UpdatePackageResult r;
    r.mode = "replace";
    r.file = package;
    const fs::path dir = package.parent_path();
    // Comes before anything is deleted: `staging` is later handed to remove_all, so a path outside
    // the package's folder must stop here.
    if (!is_direct_child(dir, package) || !is_direct_child(dir, staging)) {
        r.code = "UPDATE_APPLY_FAILED";
        r.message = "安装包或解压目录不在更新目录内";
        log_message(LogLevel::WARN, "安装前复验失败，未准备替换：" + r.message);
        return r;
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of the package counts as missing.
    const fs::file_status package_status = fs::symlink_status(package, ec);
    if (ec || !fs::is_regular_file(package_status)) {
        r.code = "UPDATE_PACKAGE_MISSING";
        r.message = "安装包不存在，请先下载";
        return r;
    }
    // A mismatch deletes the package, so it has to be downloaded again; a refusal by
    // verify_package below leaves it in place.
    if (!digest_matches(m, package, r)) {
        remove_quietly(package);
        log_message(LogLevel::WARN, "安装前复验失败，已删除安装包：" + r.code + " " + r.message);
        return r;
    }
    const PackageVerifyResult verified = verify_package(settings, manifest_file, package.string());
    if (!verified.ok) {
        r.code = verified.code;
        r.message = verified.message;
        log_message(LogLevel::WARN, "安装前复验失败，未准备替换：" + r.message);
        return r;
    }
    // The program's file name is what find_payload looks for in a zip.
    if (executable.empty()) {
        r.code = "UPDATE_APPLY_UNSUPPORTED";
        r.message = "无法确定当前程序路径，不能自动替换";
        return r;
    }

    const std::string extension = lower(package.extension().string());
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code st_ec;
        // Clears what earlier attempts left: with staging-45 as the current directory, staging-44
        // is removed. The name prefix keeps other folders out of it.
        if (p.filename().string().rfind("staging-", 0) != 0 || p == staging) continue;
        if (!fs::is_directory(fs::symlink_status(p, st_ec))) continue;
        fs::remove_all(p, st_ec);
    }

    // The package is the program itself, so r.file stays as set above and nothing is unpacked.
    if (extension.empty() || extension == ".exe" || extension == ".bin") {
        r.ok = true;
        r.size = bytes_of(package);
        return r;
    }
    if (extension != ".zip") {
        r.code = "UPDATE_PACKAGE_UNSUPPORTED";
        r.message = "自动替换只接受单文件可执行程序或 zip 包，当前安装包类型为 " + extension;
        log_message(LogLevel::WARN, "更新安装包类型不支持自动替换：" + package.string());
        return r;
    }

    // Starts empty, or find_payload could pick a program left by an earlier unpacking.
    fs::remove_all(staging, ec);
    if (!make_private_dirs(dir, staging)) {
        r.code = "UPDATE_APPLY_FAILED";
        r.message = "无法创建解压目录：" + std::string(std::strerror(errno));
        return r;
    }
    // GNU tar cannot read zip archives; unzip does.
    const ProcessResult tar = run_process_capture("tar", {"-xf", package.string(), "-C", staging.string()});
    const bool tar_ok = tar.started && tar.exited && tar.exit_code == 0;
    ProcessResult unzip;
    if (!tar_ok) {
        // A failed tar may have written part of the archive, so unzip gets a new directory. Its -o
        // overwrites without asking, as a prompt would stall the run.
        fs::remove_all(staging, ec);
        make_private_dirs(dir, staging);
        unzip = run_process_capture("unzip", {"-o", "-q", package.string(), "-d", staging.string()});
    }
    // When tar succeeded, `unzip` is still default-constructed and is not consulted.
    if (!tar_ok && !(unzip.started && unzip.exited && unzip.exit_code == 0)) {
        const std::string detail = "tar：" + package_command_error(tar) + "；unzip：" + package_command_error(unzip);
        r.code = "UPDATE_EXTRACT_FAILED";
        r.message = "解压安装包失败：" + detail;
        log_message(LogLevel::WARN, "更新解压失败：" + detail);
        return r;
    }
    const fs::path payload = find_payload(staging, executable.filename().string());
    if (payload.empty()) {
        r.code = "UPDATE_PACKAGE_PAYLOAD_MISSING";
        r.message = "安装包内未找到与当前程序同名的可执行文件：" + executable.filename().string();
        log_message(LogLevel::WARN, "更新安装包缺少载荷：" + r.message);
        return r;
    }
    r.ok = true;
    // From here the result names the unpacked program and its size, no longer the zip.
    r.file = payload;
    r.size = bytes_of(payload);
    return r;
}

} // namespace mirvel
