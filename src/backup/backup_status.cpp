// The status file and lock directory that live in a backup directory, and
// the writability probe of the live database. The status file never makes a
// backup fail: reading tolerates anything, writing swallows every error.
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "backup/backup.h"
#include "core/db.h"

namespace mirvel {

namespace {

using nlohmann::json;

std::filesystem::path status_path(const std::filesystem::path& dir) { return dir / "backup-status.json"; }

std::string file_name_of(const std::string& path_text) {
    return path_to_utf8(std::filesystem::path(path_text).filename());
}

// Member of `obj` as text; missing or null reads as empty. A wrong type
// throws, which ends the reading (fields read so far are kept).
std::string text_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return it->get<std::string>();
}

int64_t int_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    return it->get<int64_t>();
}

} // namespace

BackupStatus read_status(const std::filesystem::path& dir) {
    BackupStatus st;
    std::ifstream in(status_path(dir), std::ios::binary);
    if (!in) return st;
    try {
        std::stringstream buf;
        buf << in.rdbuf();
        json root = json::parse(buf.str());
        if (!root.is_object()) return st;

        auto success = root.find("last_success");
        if (success != root.end() && success->is_object()) {
            st.last_success_at = text_member(*success, "at");
            st.last_success_file = text_member(*success, "file");
            st.last_success_bytes = int_member(*success, "bytes");
        } else if (root.value("last_result", json()).is_string() && root["last_result"] == "ok") {
            st.last_success_at = text_member(root, "last_at");
            st.last_success_file = file_name_of(text_member(root, "last_path"));
            st.last_success_bytes = int_member(root, "last_bytes");
        }

        auto failure = root.find("last_failure");
        if (failure != root.end() && failure->is_object()) {
            st.last_failure_at = text_member(*failure, "at");
            st.last_failure_reason = text_member(*failure, "reason");
        } else if (root.value("last_result", json()).is_string() && root["last_result"] == "failed") {
            st.last_failure_at = text_member(root, "last_at");
            st.last_failure_reason = text_member(root, "last_message");
        }

        int64_t version = int_member(root, "schema_version");
        st.schema_version = (version < 0 || version > INT32_MAX) ? 0 : static_cast<int>(version);
    } catch (...) {
        // A broken file yields what was read before the fault.
    }
    return st;
}

void write_status(const std::filesystem::path& dir, const BackupStatus& status) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return;

        json root;
        if (status.last_failure_at.empty()) {
            root["last_failure"] = nullptr;
        } else {
            root["last_failure"] = {{"at", status.last_failure_at}, {"reason", status.last_failure_reason}};
        }
        if (status.last_success_at.empty()) {
            root["last_success"] = nullptr;
        } else {
            root["last_success"] = {{"at", status.last_success_at},
                                    {"bytes", status.last_success_bytes < 0 ? 0 : status.last_success_bytes},
                                    {"file", file_name_of(status.last_success_file)}};
        }
        root["schema_version"] = status.schema_version;
        root["updated_at"] = now_text();
        const std::string text = root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

        const auto target = status_path(dir);
        auto tmp = target;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) return;
            out << text;
            out.close();
            if (!out) {
                std::filesystem::remove(tmp, ec);
                return;
            }
        }
        std::filesystem::rename(tmp, target, ec);
        if (ec) {
            std::filesystem::remove(target, ec);
            std::filesystem::rename(tmp, target, ec);
            if (ec) std::filesystem::remove(tmp, ec);
        }
    } catch (...) {
        // The status file is advisory; its failure must never fail a backup.
    }
}

BackupStatus backup_status(const std::filesystem::path& dir) {
    BackupStatus st = read_status(dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return st;
    int count = 0;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec) && it->path().extension() == ".db") ++count;
    }
    st.count = ec ? 0 : count;
    return st;
}

void update_success_status(const std::filesystem::path& dir, const BackupResult& result, int schema_version) {
    BackupStatus st = read_status(dir);
    st.last_success_at = now_text();
    st.last_success_file = path_to_utf8(result.path.filename());
    st.last_success_bytes = result.bytes;
    st.schema_version = schema_version;
    write_status(dir, st);
}

BackupDirLock::BackupDirLock(const std::filesystem::path& dir) : lock_(dir / ".backup.lock") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ec.clear();
    if (std::filesystem::create_directory(lock_, ec)) {
        held_ = true;
        return;
    }
    if (ec) return;  // no permission and the like: no stale check
    struct stat info {};
    if (::stat(lock_.c_str(), &info) != 0) return;
    const std::time_t now = std::time(nullptr);
    if (now - info.st_mtime > 7200) {
        std::filesystem::remove_all(lock_, ec);
        ec.clear();
        held_ = std::filesystem::create_directory(lock_, ec);
    }
}

BackupDirLock::~BackupDirLock() {
    if (!held_) return;
    std::error_code ec;
    std::filesystem::remove_all(lock_, ec);
}

bool database_writable(Db& db) {
    bool ok = false;
    try {
        db.write_raw([&](sqlite3* conn) {
            if (sqlite3_exec(conn, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) return;
            ok = sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        });
    } catch (...) {
        ok = false;
    }
    return ok;
}

} // namespace mirvel
