// Read-only descriptions of the running system: the public health answer the
// front end reads before anyone signs in, and the diagnostics a signed-in
// user copies for support (no password, key or token).
#include <sys/statvfs.h>

#include <atomic>
#include <memory>
#include <system_error>

#include <httplib.h>

#include "backup/backup.h"
#include "core/context.h"
#include "core/db.h"
#include "core/migrations.h"
#include "http/http_json.h"
#include "server/http_server.h"
#include "server/resources.h"
#include "server/server_routes.h"

namespace mirvel {

namespace {

#ifdef NDEBUG
// NDEBUG is the macro that compiles assert() out, so "release" tells that assertions are off; it
// says nothing about the optimization level.
constexpr const char* kBuildProfile = "release";
#else
constexpr const char* kBuildProfile = "debug";
#endif

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first; the other way round a clang build
// would report itself as gcc.
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

// Builds the "backup" part of the health answer afresh on each call. Both "last_" keys start as
// null and are replaced below only when there is something to tell, so a reader finds the same
// keys in either case.
nlohmann::json backup_json(HttpServer& server) {
    const ServerInfo& info = server.info();
    const std::filesystem::path dir = server.services().backup_dir;
    const BackupStatus status = backup_status(dir);
    nlohmann::json backup = {
        {"backup_dir_is_custom", info.backup_dir_configured},
        {"count", status.count},
        {"daily_keep", 30},
        {"database_writable", database_writable(server.services().db)},
        {"due", daily_backup_due(dir)},
        {"last_failure", nullptr},
        {"last_success", nullptr},
        {"monthly_keep", 1},
        {"schema_version", status.schema_version},
    };
    // An empty time stands for "no such backup yet". The nested braces become a JSON object
    // because each inner pair starts with a string.
    if (!status.last_success_at.empty()) {
        backup["last_success"] = {{"at", status.last_success_at},
                                  {"bytes", status.last_success_bytes},
                                  {"file", status.last_success_file}};
    }
    if (!status.last_failure_at.empty()) {
        backup["last_failure"] = {{"at", status.last_failure_at}, {"reason", status.last_failure_reason}};
    }
    return backup;
}

} // namespace

void register_health_route(HttpServer& server, httplib::Server& library) {
    // Health answers on a thread of its own and must not queue behind busy
    // requests for the shared readers: the schema's version, fixed while the
    // server runs (a restore restarts it), is read once.
    auto schema_version = std::make_shared<std::atomic<int>>(-1);
    // The handler outlives this function: the shared pointer, captured by value, keeps the cached
    // version alive, while the server is held by reference and must outlast the route. The gate
    // passes this path without a session, so whatever is added to the body can be read before
    // sign-in.
    library.Get("/api/health", [&server, schema_version](const httplib::Request&, httplib::Response& res) {
        const ServerInfo& info = server.info();
        nlohmann::json body = {
            {"status", "ok"},
            {"app", info.title},
            {"version", info.version},
            {"min_supported_version", nullptr},
            {"mode", info.mode},
            {"api_version", 1},
        };
        if (!info.min_supported_version.empty()) body["min_supported_version"] = info.min_supported_version;
        // -1 means not read yet. Two first requests at once may both ask the database; they store
        // the same number, so no lock is needed.
        int version = schema_version->load();
        if (version < 0) {
            version = server.services().db.schema_version();
            schema_version->store(version);
        }
        body["schema_version"] = version;
        body["embedded_resources"] = resources::count();
        body["data_dir_warning"] = info.data_dir_warning;
        body["local_gate"] = {
            {"password_required", server.local_password_required()},
            {"prompt_set_password", server.local_password_prompt_pending()},
            {"remember_enabled", server.local_remember_enabled()},
        };
        body["backup"] = backup_json(server);
        json_ok(res, body);
    });
}

// The path is not among the gate's public routes, so the handler runs only with a session, and not
// while a password change is pending. That matters because the answer holds file paths.
void register_diagnostics_route(HttpServer& server, httplib::Server& library) {
    library.Get("/api/diagnostics", [&server](const httplib::Request&, httplib::Response& res) {
        const ServerInfo& info = server.info();
        int64_t database_bytes = 0;
        if (!info.db_path.empty()) {
            std::error_code ec;
            auto size = std::filesystem::file_size(info.db_path, ec);
            // On failure file_size returns the largest unsigned value, so the size counts only
            // when ec is clear; otherwise 0 is reported.
            if (!ec) database_bytes = static_cast<int64_t>(size);
        }
        // What is left for the database and its log; null when unreadable.
        nlohmann::json free_bytes = nullptr;
        // Without a configured directory the one holding the database is measured, though
        // "data_dir" below still reports the configured, empty value.
        const std::filesystem::path data_dir =
            info.data_dir.empty() ? server.services().db.path().parent_path() : info.data_dir;
        struct statvfs fs {};
        // A bare file name has an empty parent path, which means the working directory, hence ".".
        if (::statvfs(data_dir.empty() ? "." : data_dir.c_str(), &fs) == 0) {
            // f_bavail counts blocks open to unprivileged processes, in units of f_frsize: 1000
            // blocks of 4096 give 4096000 bytes. Widening before the multiplication keeps large
            // disks from overflowing a narrower type.
            free_bytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
        }
        const std::string port = std::to_string(server.bound_port());
        std::string listen = "127.0.0.1:" + port;
        if (info.mode == "server") listen = (info.listen.empty() ? "127.0.0.1" : info.listen) + ":" + port;
        // The gate filled this context on the same thread before routing, so user and role are
        // those of the session asking.
        const RequestContext& ctx = current_context();
        nlohmann::json body = {
            {"app", info.title},
            {"version", info.version},
            {"mode", info.mode},
            {"schema_version", server.services().db.schema_version()},
            {"migrations", all_migrations().size()},
            {"build",
             {{"compiler", kCompiler},
              {"date", __DATE__},
              {"profile", kBuildProfile},
              {"standard", std::to_string(__cplusplus)},
              {"time", __TIME__}}},
            {"data_dir", path_to_utf8(info.data_dir)},
            {"data_dir_free_bytes", free_bytes},
            {"database_path", path_to_utf8(info.db_path)},
            {"backup_dir", path_to_utf8(server.services().backup_dir)},
            {"database_bytes", database_bytes},
            {"listen", listen},
            {"user", ctx.username},
            {"role", ctx.role},
        };
        json_ok(res, body);
    });
}

} // namespace mirvel
