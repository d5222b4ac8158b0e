// The restore wizard's five routes. They list and inspect backups, stage a
// restore for the next start and report its outcome; the running server
// never restores itself (its connections hold the database open). Staging
// freezes writes and ends the process shortly after answering.
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "backup/restore.h"
#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "http/http_json.h"
#include "server/http_server.h"
#include "server/server_routes.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Applies that passed the gate together: the first stages and freezes, the
// others see the freeze, so exactly one request is acknowledged.
std::mutex g_apply_mutex;

// An empty data_dir falls back to the folder holding the database file. Staging, reading and
// clearing all resolve the folder here, so they agree on one place.
std::filesystem::path data_dir_of(const HttpServer& server) {
    const ServerInfo& info = server.info();
    return info.data_dir.empty() ? server.services().db.path().parent_path() : info.data_dir;
}

// The body as an object; a member of the wrong type is the client's error.
json object_body(const httplib::Request& req) {
    json body = json_body(req);
    if (!body.is_object()) throw AppError("BAD_REQUEST", "请求体应为 JSON 对象");
    return body;
}

// A missing or null member gives an empty name and is left to the caller's name check; a number
// such as 5 is refused here as BAD_REQUEST.
std::string file_member(const json& body) {
    auto it = body.find("file");
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) throw AppError("BAD_REQUEST", "字段 file 应为字符串");
    return it->get<std::string>();
}

// Must run before the name is joined to the backup directory: an absolute path on the right of the
// filesystem "/" replaces the left side, and ".." would climb out of it.
void require_safe_name(const std::string& name) {
    if (!safe_backup_name(name)) throw AppError("INVALID_FILE_NAME", "备份文件名不合法");
}

// The code alone decides: an empty code gives JSON null even when there is a message.
json error_or_null(const std::string& code, const std::string& message) {
    if (code.empty()) return nullptr;
    return {{"code", code}, {"message", message}};
}

void list(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    json rows = json::array();
    for (const BackupFileInfo& f : list_backups(server.services().backup_dir)) {
        rows.push_back({{"file", f.name},
                        {"bytes", f.bytes},
                        {"modified_at", f.modified_at},
                        {"schema_version", f.schema_version},
                        {"readable", f.readable},
                        {"error", f.error.empty() ? json(nullptr) : json(f.error)}});
    }
    // Taken before rows is moved into the answer; a moved-from json is null and would count as 0.
    const size_t count = rows.size();
    json_ok(res, {{"ok", true},
                  {"rows", std::move(rows)},
                  {"count", count},
                  {"dir_is_custom", server.info().backup_dir_configured}});
}

// A backup that fails inspection is still a normal answer here, with ok false and the reason in
// error, so the wizard can show the details. apply turns the same outcome into a 409.
void precheck(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    const std::string name = file_member(object_body(req));
    require_safe_name(name);
    const BackupInspection i = inspect_backup(server.services().backup_dir / name, data_dir_of(server));
    json_ok(res, {{"ok", i.ok},
                  {"file", name},
                  {"bytes", i.bytes},
                  {"modified_at", i.modified_at},
                  {"schema_version", i.schema_version},
                  {"current_schema_version", i.current_schema_version},
                  {"compatible", i.compatible},
                  {"will_migrate", i.will_migrate},
                  {"is_app_database", i.is_app_database},
                  {"integrity_ok", i.integrity_ok},
                  {"error", i.ok ? json(nullptr) : error_or_null(i.error_code, i.error_message)}});
}

// The checks run from cheap to costly: role, member types, confirmation, name, then the inspection
// of the file. Nothing is changed until all of them have passed and the lock is held.
void apply(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    if (current_context().role != "admin") {
        json_error(res, 403, "FORBIDDEN", "仅管理员可执行恢复");
        return;
    }
    const json body = object_body(req);
    auto confirm = body.find("confirm");
    // Only a wrong type is refused here: "yes" or 1 gives BAD_REQUEST, while a missing, null or
    // false confirm goes on to RESTORE_CONFIRM_REQUIRED below.
    if (confirm != body.end() && !confirm->is_null() && !confirm->is_boolean()) {
        throw AppError("BAD_REQUEST", "字段 confirm 应为布尔值");
    }
    const std::string name = file_member(body);
    // The type is tested again because null passed the check above, and get<bool> throws on null.
    if (confirm == body.end() || !confirm->is_boolean() || !confirm->get<bool>()) {
        throw AppError("RESTORE_CONFIRM_REQUIRED", "恢复数据库需要二次确认");
    }
    require_safe_name(name);
    // The path is stored for the next start, which may have another working directory, so a
    // relative one could then point elsewhere.
    const std::filesystem::path source = std::filesystem::absolute(server.services().backup_dir / name);
    // Inspected before the lock is taken, so a slow inspection does not hold up other applies.
    const BackupInspection i = inspect_backup(source, data_dir_of(server));
    if (!i.ok) {
        json_error(res, 409, i.error_code, i.error_message);
        return;
    }

    // Held until the function returns, which makes the maintenance check and enter_maintenance one
    // step. Without it two requests could both find the server unfrozen, and the later one would
    // stage its own file over the first.
    std::lock_guard<std::mutex> lock(g_apply_mutex);
    if (server.maintenance()) {
        json_error(res, 503, "MAINTENANCE_MODE", "正在进行数据库恢复，写操作已暂停，请稍后重试");
        return;
    }
    RestoreRequestInfo request;
    request.file = name;
    request.source = path_to_utf8(source);
    request.actor = current_context().username;
    request.origin = "网页向导";
    request.requested_at = now_text();
    std::string error;
    // Written before the freeze: if it fails, the client gets a 500 and the server carries on with
    // writes open and no shutdown pending.
    if (!write_restore_request(data_dir_of(server), request, error)) {
        json_error(res, 500, "RESTORE_REQUEST_FAILED", error);
        return;
    }
    // From here a later apply gets the 503 above, so the staged request stays as written.
    server.enter_maintenance();
    log_message(LogLevel::INFO, "已安排网页向导恢复：" + name + "，操作人 " + request.actor + "，程序即将退出");
    // Asked for before the answer is set, so the stop has to be delayed: the milliseconds leave
    // time for this handler to return and its answer to be sent.
    server.request_shutdown(std::chrono::milliseconds(server.info().restore_stop_delay_ms));
    json_ok(res, {{"ok", true},
                  {"state", "restarting"},
                  {"file", name},
                  {"message", "已进入维护状态，程序即将退出；重新打开后将完成恢复并显示结果"}});
}

// The outer ok says that the query worked; the ok inside result says whether the restore did. With
// no recorded outcome, result is null.
void result(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    const std::optional<RestoreOutcome> o = read_restore_result(data_dir_of(server));
    if (!o) {
        json_ok(res, {{"ok", true}, {"result", nullptr}});
        return;
    }
    json_ok(res, {{"ok", true},
                  {"result",
                   {{"ran", o->ran},
                    {"ok", o->ok},
                    {"file", o->file},
                    {"at", o->at},
                    {"schema_version", o->schema_version},
                    {"safety_backup", o->safety_backup},
                    {"error_code", o->error_code.empty() ? json(nullptr) : json(o->error_code)},
                    {"error_message", o->error_message}}}});
}

// Needs the admin role on top of the setting.write permission demanded at registration, as apply
// does.
void clear_result(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    if (current_context().role != "admin") {
        json_error(res, 403, "FORBIDDEN", "仅管理员可清理恢复结果");
        return;
    }
    clear_restore_result(data_dir_of(server));
    json_ok(res, {{"ok", true}});
}

// Binds a handler to the server it serves.
Handler with_server(HttpServer& server, void (*fn)(HttpServer&, const httplib::Request&, httplib::Response&)) {
    // The server is captured by reference, so it must outlive the library server that holds these
    // handlers.
    return [&server, fn](const httplib::Request& req, httplib::Response& res) { fn(server, req, res); };
}

} // namespace

// precheck is a POST because it takes a JSON body, but it stages nothing and so asks only for
// setting.read.
void register_restore_routes(HttpServer& server, httplib::Server& library) {
    library.Get("/api/restore/backups", guard("setting.read", with_server(server, list)));
    library.Post("/api/restore/precheck", guard("setting.read", with_server(server, precheck)));
    library.Post("/api/restore/apply", guard("setting.write", with_server(server, apply)));
    library.Get("/api/restore/result", guard("setting.read", with_server(server, result)));
    library.Post("/api/restore/result/clear", guard("setting.write", with_server(server, clear_result)));
}

} // namespace mirvel
