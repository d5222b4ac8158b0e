// decode -> check -> encode. The updater's operations return result records
// rather than throwing, so these handlers map codes to statuses themselves.
#include "server/update_routes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <httplib.h>

#include "core/context.h"
#include "core/db.h"
#include "core/executable_path.h"
#include "core/log.h"
#include "core/product_version.h"
#include "http/http_json.h"
#include "http/json_input.h"
#include "server/http_server.h"
#include "update/package.h"
#include "update/replace.h"
#include "update/server_updater.h"
#include "update/update_check.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Serves update checks for other installations and lets an administrator download, cancel or
// install an update of this server. Both kinds of check go through check_for_update: the public
// one with a query built from request parameters, the server's own with self_query. Download and
// install repeat that check themselves, so neither relies on an earlier status call. The updater
// object holds the download state and the install slot that keep these operations apart. A
// successful install ends by putting the server into maintenance and requesting its shutdown.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// As strtoll reads it: leading spaces and a sign, digits up to the first
// other byte. Absent or empty: `fallback`; no digits or out of range: -1.
int64_t integer_param(const httplib::Request& req, const char* name, int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    if (text.empty()) return fallback;
    // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // turn a good number into -1.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // "12abc" gives 12, while "abc" leaves end at the start and gives -1.
    if (end == text.c_str() || errno == ERANGE) return -1;
    return v;
}

// Read as 64 bits and narrowed only after the range test: 4294967297 becomes -1, where a plain
// cast would turn it into 1. The fallback passes through the same test.
int32_t int32_param(const httplib::Request& req, const char* name, int64_t fallback) {
    const int64_t v = integer_param(req, name, fallback);
    return v > INT32_MAX || v < INT32_MIN ? -1 : static_cast<int32_t>(v);
}

// The asking installation fetches the package itself, so this form carries the url and the
// deadline, which latest_for_status leaves out.
json latest_for_check(const UpdateManifest& m) {
    return {{"build", m.build},
            {"mandatory", m.mandatory},
            {"mandatory_deadline", text_or_null(m.mandatory_deadline)},
            {"published_at", m.published_at},
            {"release_notes_url", m.release_notes_url},
            {"sha256", m.sha256},
            {"size", m.size},
            {"url", m.url},
            {"version", m.version}};
}

// Null unless the decision names an intermediate release, so the three intermediate fields are
// read only when the flag says they apply.
json intermediate_json(const UpdateDecision& d) {
    if (!d.intermediate) return nullptr;
    return {{"build", d.intermediate_build}, {"schema", d.intermediate_schema}, {"version", d.intermediate_version}};
}

void handle_check(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    UpdateQuery q;
    q.current_version = req.get_param_value("current_version");
    // The fallback of -1 makes an absent build fail the same test below as an unreadable one;
    // schema_version works alike. api_version falls back to 0 and is not tested here, nor are
    // os_version and install_id, so a request may omit these three.
    q.build = integer_param(req, "build", -1);
    q.channel = req.get_param_value("channel");
    q.platform = req.get_param_value("platform");
    q.schema_version = int32_param(req, "schema_version", -1);
    q.api_version = int32_param(req, "api_version", 0);
    q.os_version = req.get_param_value("os_version");
    q.install_id = req.get_param_value("install_id");
    if (q.current_version.empty() || q.build <= 0 || q.channel.empty() || q.platform.empty() ||
        q.schema_version <= 0) {
        json_error(res, 400, "UPDATE_QUERY_INVALID", "需要 current_version、build、channel、platform、schema_version");
        return;
    }

    const ServerInfo& info = server.info();
    const UpdateCheckResult check = check_for_update(update_settings(info), q, std::time(nullptr));
    // Tested before check.ok, because a server with no update source is a normal answer to the
    // caller: status 200 with configured false, not the 503 given for a check that failed.
    if (!check.configured) {
        json_ok(res, {{"code", "UPDATE_NOT_CONFIGURED"},
                      {"configured", false},
                      {"latest", nullptr},
                      {"message", check.message},
                      {"ok", true},
                      {"update_available", false}});
        return;
    }
    if (!check.ok) {
        json_error(res, 503, check.code, check.message);
        return;
    }
    const UpdateDecision& d = check.decision;
    // The decision's code and reason are sent even when there is no update; only latest then
    // becomes null, so the manifest's data is not taken for an offer.
    json_ok(res, {{"api_version", current_api_version()},
                  {"check_after_seconds", 86400},
                  {"code", d.code},
                  {"intermediate", intermediate_json(d)},
                  {"latest", d.update_available ? latest_for_check(check.manifest) : json(nullptr)},
                  {"mandatory", d.mandatory},
                  {"mandatory_reason", text_or_null(d.mandatory_reason)},
                  {"min_supported_version", text_or_null(info.min_supported_version)},
                  {"server_version", info.version},
                  {"update_available", d.update_available}});
}

// Describes this server as if it were an installation asking for updates. The schema version is
// read from the database on each call. Both self_check and the updater's own query callback use
// it, so they ask the same question.
UpdateQuery self_query(HttpServer& server) {
    const ServerInfo& info = server.info();
    return self_update_query(info.version, info.channel, server.services().db.schema_version(), info.data_dir);
}

// Empty texts become null and a negative byte count is reported as 0.
json download_json(const UpdateDownloadState& d) {
    return {{"at", text_or_null(d.at)},
            {"bytes", std::max<int64_t>(0, d.bytes)},
            {"code", text_or_null(d.code)},
            {"file", text_or_null(d.file)},
            {"message", text_or_null(d.message)},
            {"state", d.state}};
}

json latest_for_status(const UpdateManifest& m) {
    return {{"build", m.build},         {"mandatory", m.mandatory}, {"published_at", m.published_at},
            {"release_notes_url", m.release_notes_url}, {"sha256", m.sha256}, {"size", m.size},
            {"version", m.version}};
}

// Status, download and install all decide through this one call, evaluated afresh against the
// current time.
UpdateCheckResult self_check(HttpServer& server) {
    return check_for_update(update_settings(server.info()), self_query(server), std::time(nullptr));
}

// Tests the role itself, in addition to the setting.write permission that guard() requires on the
// routes using it.
bool is_admin() { return current_context().role == "admin"; }

// A failed check does not fail this request: the reply stays a success with ok true, and the
// failure goes into error and code, so the page can still show the current version and the
// download state.
void handle_status(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    const ServerInfo& info = server.info();
    const UpdateCheckResult check = self_check(server);
    const UpdateDecision& d = check.decision;
    json error = nullptr;
    // The decision is used only when check.ok holds. After a failure update_available and
    // mandatory read false, while up_to_date is null, meaning unknown rather than false.
    // up_to_date follows the code NO_UPDATE instead of negating update_available, so both can be
    // false when the decision carries another code.
    if (!check.ok) error = {{"code", check.code}, {"message", check.message}};
    json_ok(res, {{"ok", true},
                  {"configured", check.configured},
                  {"manifest_source", text_or_null(check.manifest_source)},
                  {"manifest_stale", check.manifest_stale},
                  {"manifest_warning", text_or_null(check.manifest_warning)},
                  {"auto_check", info.auto_check},
                  {"prefetch", info.prefetch},
                  {"current",
                   {{"version", info.version},
                    {"build", current_build_number()},
                    {"schema_version", server.services().db.schema_version()},
                    {"platform", update_platform()}}},
                  {"update_available", check.ok && d.update_available},
                  {"mandatory", check.ok && d.mandatory},
                  {"mandatory_reason", check.ok ? text_or_null(d.mandatory_reason) : json(nullptr)},
                  {"min_supported_version", text_or_null(info.min_supported_version)},
                  {"up_to_date", check.ok ? json(d.code == "NO_UPDATE") : json(nullptr)},
                  {"code", check.ok ? d.code : check.code},
                  {"error", error},
                  {"latest", check.ok && d.update_available ? latest_for_status(check.manifest) : json(nullptr)},
                  {"download", download_json(server.updater().download_state())}});
}

// Refusals run from permission to configuration, check result and availability, so the manifest
// passed to start_download comes from a successful check that offers an update. The reply reports
// only that the download started; its progress is read through the status route.
void handle_download(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    if (!is_admin()) return json_error(res, 403, "FORBIDDEN", "仅管理员可下载更新");
    const UpdateCheckResult check = self_check(server);
    if (!check.configured) return json_error(res, 400, "UPDATE_NOT_CONFIGURED", check.message);
    if (!check.ok) return json_error(res, 503, check.code, check.message);
    if (!check.decision.update_available) {
        return json_error(res, 409, "NO_UPDATE_AVAILABLE", "当前已是最新版本，无需下载");
    }
    const DownloadStart started =
        server.updater().start_download(update_settings(server.info()), check.manifest_path, check.manifest, false);
    // Both refusals share the code UPDATE_BUSY and differ only in the message, so a client that
    // must tell them apart needs the download state.
    if (started == DownloadStart::installing) return json_error(res, 409, "UPDATE_BUSY", "正在安装更新");
    if (started != DownloadStart::started) return json_error(res, 409, "UPDATE_BUSY", "已有更新包正在下载");
    json_ok(res, {{"build", check.manifest.build}, {"ok", true}, {"state", "running"}, {"version", check.manifest.version}});
}

// Success means the updater accepted the request; the reply says canceling, and the final state is
// to be read from the status route.
void handle_cancel(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    if (!is_admin()) return json_error(res, 403, "FORBIDDEN", "仅管理员可取消下载更新");
    if (!server.updater().cancel_download()) {
        return json_error(res, 409, "UPDATE_NOT_DOWNLOADING", "当前没有正在进行的下载");
    }
    json_ok(res, {{"ok", true}, {"state", "canceling"}});
}

// Maps a staging failure to a status: 409 for the listed problems with the package, such as
// UPDATE_SIZE_MISMATCH, 503 when verification was not possible, such as UPDATE_VERIFY_UNAVAILABLE.
// A code not listed here falls through to 500, so a new staging code needs an entry if that is not
// wanted.
int stage_status(const std::string& code) {
    if (code == "UPDATE_PACKAGE_MISSING" || code == "UPDATE_PACKAGE_PAYLOAD_MISSING" ||
        code == "UPDATE_PACKAGE_UNSUPPORTED" || code == "UPDATE_EXTRACT_FAILED" || code == "UPDATE_SIGNATURE_INVALID" ||
        code == "UPDATE_SIZE_MISMATCH") {
        return 409;
    }
    if (code == "UPDATE_UNVERIFIED" || code == "UPDATE_VERIFY_UNAVAILABLE") return 503;
    return 500;
}

// Holds the install slot for the request; released unless the install went
// through (the server is then on its way down).
class InstallSlot {
public:
    explicit InstallSlot(ServerUpdater& updater) : updater_(updater) {}
    // Covers every early return and exception in handle_install. The held_ test matters when
    // take() failed: the slot then belongs to another operation, and ending it here would release
    // that one's hold.
    ~InstallSlot() {
        if (held_ && !kept_) updater_.end_install();
    }
    // The assignment is intended: the result is remembered for the destructor and returned. When
    // it is false, downloading tells the caller which message to give.
    bool take(bool& downloading) { return held_ = updater_.begin_install(downloading); }
    void keep() { kept_ = true; }

private:
    ServerUpdater& updater_;
    bool held_ = false;
    bool kept_ = false;
};

// The error_code overload does not throw when the current directory cannot be read, for instance
// because it was deleted; the executable's own folder is used instead.
std::filesystem::path working_directory(const std::filesystem::path& executable) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return ec ? executable.parent_path() : cwd;
}

// Runs in a fixed order: permission, confirmation and mode, then the install slot, a fresh check,
// staging, the replacement copy and its scheduling. Each step returns its own error, and until
// scheduling succeeds the running server keeps serving and the slot is released on return. After
// that point the handler no longer turns back.
void handle_install(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    if (!is_admin()) return json_error(res, 403, "FORBIDDEN", "仅管理员可安装更新");
    const json body = json_body(req);
    bool confirmed = false;
    // confirmed starts false, so a body without the member is refused like an explicit false.
    read_member(require_object(body), "confirm", confirmed);
    if (!confirmed) return json_error(res, 400, "UPDATE_CONFIRM_REQUIRED", "安装更新需要二次确认");
    const ServerInfo& info = server.info();
    if (info.mode != "server") {
        return json_error(res, 409, "UPDATE_APPLY_UNSUPPORTED", "单机版不支持服务端自动更新");
    }
    // Taken before the check and the file work, so two requests cannot stage or replace at the
    // same time.
    InstallSlot slot(server.updater());
    bool downloading = false;
    if (!slot.take(downloading)) {
        return json_error(res, 409, "UPDATE_BUSY", downloading ? "正在下载更新包，请稍后再安装" : "正在安装更新");
    }
    const UpdateCheckResult check = self_check(server);
    if (!check.ok) return json_error(res, check.configured ? 503 : 400, check.code, check.message);
    if (!check.decision.update_available) return json_error(res, 409, "NO_UPDATE_AVAILABLE", "当前已是最新版本");

    const UpdateManifest& m = check.manifest;
    const UpdateSettings settings = update_settings(info);
    const std::filesystem::path dir = update_download_dir(info.data_dir);
    const std::filesystem::path package = update_package_path(dir, m);
    // Version and build are both in the name: version 1.4.0 with build 57 gives staging-1.4.0-57,
    // so builds of one version do not share a folder.
    const std::filesystem::path staging = dir / ("staging-" + m.version + "-" + std::to_string(m.build));
    const std::filesystem::path executable = current_executable_path();
    const UpdatePackageResult staged =
        stage_update_package(settings, check.manifest_path, m, package, staging, executable);
    if (!staged.ok) {
        std::error_code ec;
        // Staging can fail with the package no longer on disk. The updater is then told the file
        // name and the reason, so its record can follow the disk; a package still present is left
        // alone. The error_code keeps a failing lookup from throwing.
        if (!std::filesystem::exists(package, ec)) {
            server.updater().package_removed(package.filename().string(), staged.code, staged.message);
        }
        return json_error(res, stage_status(staged.code), staged.code, staged.message);
    }

    const UpdatePackageResult copy = prepare_replacement(staged.file, executable, m.version);
    if (!copy.ok) return json_error(res, copy.code == "UPDATE_PACKAGE_INVALID" ? 409 : 500, copy.code, copy.message);

    UpdateApplyOptions options;
    options.executable = executable;
    // The first element is the program itself, passed separately as executable, so only the rest
    // are arguments. The size test also keeps begin() + 1 valid for an empty list.
    if (info.argv.size() > 1) options.arguments.assign(info.argv.begin() + 1, info.argv.end());
    options.working_directory = working_directory(executable);
    options.log_path = staging / "update-apply.log";
    // Uses the port actually bound together with the listen setting.
    options.health_url = health_url_for(info.listen, server.bound_port());
    options.old_version = info.version;
    options.new_version = m.version;
    const UpdatePackageResult scheduled = schedule_update_replace(copy.file, options, staging);
    if (!scheduled.ok) {
        std::error_code ec;
        // Nothing will use the prepared copy once scheduling has failed, so it is removed; an
        // error in the removal does not hide the scheduling error sent to the client.
        std::filesystem::remove(copy.file, ec);
        return json_error(res, 500, scheduled.code, scheduled.message);
    }
    // Must come straight after successful scheduling: if a later line threw with the slot not
    // kept, it would be released and a second install could start beside the pending replacement.
    slot.keep();

    const std::string file = package.filename().string();
    // The replacement is already scheduled, so a failed audit write is logged instead of turning
    // the reply into an error.
    try {
        server.services().db.write(
            [&](sqlite3* conn) { audit_write(conn, "update_install", "system", 0, m.version, "自动替换: " + file); });
    } catch (const std::exception& e) {
        log_message(LogLevel::WARN, std::string("更新安装审计写入失败: ") + e.what());
    }
    // The reply is filled in before maintenance and shutdown are requested, so the administrator's
    // own request is answered as a success.
    json_ok(res, {{"file", file}, {"message", scheduled.message}, {"mode", "replace"}, {"ok", true}, {"restarting", true}});
    server.enter_maintenance();
    server.request_shutdown(std::chrono::milliseconds(800));
}

} // namespace

// Copies the update options field by field, so a new option in ServerInfo has no effect on updates
// until it is added here.
UpdateSettings update_settings(const ServerInfo& info) {
    UpdateKeys keys;
    keys.manifest_file = info.manifest_file;
    keys.manifest_url = info.manifest_url;
    keys.channel = info.channel;
    keys.min_supported_version = info.min_supported_version;
    keys.rollout_percent = info.rollout_percent;
    keys.public_key_file = info.public_key_file;
    keys.verifier_python = info.verifier_python;
    keys.verifier_script = info.verifier_script;
    return make_update_settings(info.data_dir, keys);
}

// The check route has no guard because other installations call it without signing in. The others
// pass guard() first, and the three that change something also test is_admin() in their handlers.
void register_update_routes(HttpServer& server, httplib::Server& s) {
    s.Get("/api/update/check",
          [&server](const httplib::Request& req, httplib::Response& res) { handle_check(server, req, res); });
    s.Get("/api/update/status", guard("setting.read", [&server](const httplib::Request& req, httplib::Response& res) {
              handle_status(server, req, res);
          }));
    s.Post("/api/update/download",
           guard("setting.write", [&server](const httplib::Request& req, httplib::Response& res) {
               handle_download(server, req, res);
           }));
    s.Post("/api/update/download/cancel",
           guard("setting.write", [&server](const httplib::Request& req, httplib::Response& res) {
               handle_cancel(server, req, res);
           }));
    s.Post("/api/update/install", guard("setting.write", [&server](const httplib::Request& req, httplib::Response& res) {
               handle_install(server, req, res);
           }));
}

std::unique_ptr<ServerUpdater> make_server_updater(HttpServer& server) {
    const ServerInfo& info = server.info();
    ServerUpdaterConfig config;
    config.network_mode = info.mode == "server";
    config.auto_check = info.auto_check;
    config.prefetch = info.prefetch;
    config.download_dir = update_download_dir(info.data_dir);
    // Both callbacks build their result when called, so the updater sees the state of that moment,
    // such as the database's schema version. They hold the server by reference, so it must outlive
    // the updater.
    config.settings = [&server] { return update_settings(server.info()); };
    config.self_query = [&server] { return self_query(server); };
    return std::make_unique<ServerUpdater>(std::move(config));
}

} // namespace mirvel
