// The status file and lock file that live in a backup directory, and
// the writability probe of the live database. The status file never makes a
// backup fail: reading tolerates anything, writing swallows every error.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "core/db.h"
#include "core/log.h"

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

BackupDirLock::BackupDirLock(const std::filesystem::path& dir, bool wait) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / ".backup.lock";
    // Earlier builds locked with a directory of this name; an empty one is
    // only a leftover of a crash and gives way to the lock file.
    if (std::filesystem::is_directory(path, ec)) std::filesystem::remove(path, ec);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // no permission and the like: not held
    int rc;
    do {
        rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    remove_leftovers(dir);
}

BackupDirLock::~BackupDirLock() {
    // The file stays: removing it would let a waiting process lock a file
    // that no longer has a name while a third one creates a new one.
    if (fd_ >= 0) ::close(fd_);
}

bool is_backup_leftover(const std::string& name) {
    static const char* const kTails[] = {".db.tmp", ".db.tmp-journal", ".db.tmp-wal", ".db.tmp-shm"};
    for (const char* tail : kTails) {
        const size_t n = std::strlen(tail);
        if (name.size() > n && name.compare(name.size() - n, n, tail) == 0) return true;
    }
    return name == "backup-status.json.tmp" || name.rfind(".write-probe-", 0) == 0;
}

void BackupDirLock::remove_leftovers(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec) && is_backup_leftover(it->path().filename().string())) found.push_back(it->path());
    }
    for (const auto& file : found) {
        std::error_code rec;
        if (std::filesystem::remove(file, rec)) {
            log_message(LogLevel::WARN, "已删除中断的备份留下的临时文件：" + path_to_utf8(file));
        }
    }
}

bool database_writable(Db& db) {
    // Starting a transaction needs no space: after a write failed for it,
    // only a write that succeeds again says the database takes writes.
    if (db.write_failed_for_space()) return false;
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
