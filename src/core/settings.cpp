/*
 * Reads and saves the app_setting rows behind SystemSettings, turning their text into numbers and
 * flags and back. update() checks the whole input first, then compares and writes key by key in
 * one write transaction, and answers with what load() reads back. The session limits are also kept
 * in memory under a mutex, tagged with a process-wide counter: load() and session_policy() both
 * fill that copy, and a save moves the counter on so that a copy with an older tag is read again.
 */
#include "core/settings.h"

#include <atomic>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"

namespace mirvel {

namespace {

// A missing row and an empty value both come back as "", so callers cannot tell them apart;
// read_int answers both with its fallback.
std::string read_value(sqlite3* conn, const std::string& key) {
    Stmt s(conn, "SELECT value FROM app_setting WHERE key = ?;");
    s.bind(1, key);
    return s.step() ? s.text(0) : std::string();
}

// The leading decimal integer ("  42abc" reads 42); the default when there is
// none or it does not fit 32 bits.
int32_t read_int(sqlite3* conn, const std::string& key, int32_t fallback) {
    const std::string text = read_value(conn, key);
    if (text.empty()) return fallback;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return fallback;
    // "99999999999" fits a long long and passes the check above; it is stopped here, before the
    // cast could change its value.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return fallback;
    return static_cast<int32_t>(value);
}

size_t code_points(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) are skipped, so "公司", six bytes in UTF-8, counts as 2.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

void check_length(const std::string& text, size_t limit, const char* label) {
    if (code_points(text) > limit) {
        throw AppError("INVALID_INPUT", std::string(label) + "不能超过 " + std::to_string(limit) + " 个字符");
    }
}

// Audit details are built as text. Line breaks and other control bytes
// become a space so the detail stays one valid JSON line.
std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // bytes below 0x20; unsigned, they are copied through.
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (b < 0x20 || b == 0x7F) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Writes one key when its stored text differs, with its audit row.
void save_one(sqlite3* conn, const std::string& key, const std::string& value) {
    const std::string old = read_value(conn, key);
    if (old == value) return;
    Stmt s(conn, "UPDATE app_setting SET value = ?, updated_at = ?, updated_by = ? WHERE key = ?;");
    s.bind(1, value).bind(2, now_text()).bind(3, current_user()).bind(4, key);
    s.run();
    audit_write(conn, "update", "setting", 0, key,
                "{\"from\":\"" + json_escape(old) + "\",\"to\":\"" + json_escape(value) + "\"}");
}

} // namespace

namespace {

// Bumped by every save, so each service's kept session policy is read again.
std::atomic<uint64_t> g_settings_generation{1};

} // namespace

SystemSettings SettingService::load() const {
    // Taken before the read: if a save bumps the counter meanwhile, the policy kept below carries
    // the older number and session_policy() reads it again.
    const uint64_t generation = g_settings_generation.load();
    SystemSettings out;
    db_.read([&](sqlite3* conn) {
        out.company.name = read_value(conn, "company_name");
        out.company.phone = read_value(conn, "company_phone");
        out.company.address = read_value(conn, "company_address");
        out.allow_negative_stock = read_value(conn, "allow_negative_stock") == "1";
        out.session_idle_minutes = read_int(conn, "session_idle_minutes", 30);
        out.session_absolute_hours = read_int(conn, "session_absolute_hours", 12);
        // Any stored text but "NET", a missing row included, reads as "INCLUSIVE".
        out.cost_basis = read_value(conn, "cost_basis") == "NET" ? "NET" : "INCLUSIVE";
        out.cost_basis_changed_at = read_value(conn, "cost_basis_changed_at");
    });
    // A full read is the freshest: the kept session policy follows it.
    std::lock_guard<std::mutex> lock(policy_mutex_);
    policy_ = SessionPolicy{out.session_idle_minutes, out.session_absolute_hours};
    policy_generation_ = generation;
    return out;
}


SessionPolicy SettingService::session_policy() const {
    const uint64_t generation = g_settings_generation.load();
    {
        std::lock_guard<std::mutex> lock(policy_mutex_);
        // The counter starts at 1 and the tag at 0, so the first call always goes on to the
        // database. The lock is released before that read, so other threads are not held up by it.
        if (policy_generation_ == generation) return policy_;
    }
    SessionPolicy policy;
    db_.read([&](sqlite3* conn) {
        policy.idle_minutes = read_int(conn, "session_idle_minutes", 30);
        policy.absolute_hours = read_int(conn, "session_absolute_hours", 12);
    });
    std::lock_guard<std::mutex> lock(policy_mutex_);
    policy_ = policy;
    policy_generation_ = generation;
    return policy;
}

CompanySettings SettingService::company() const { return load().company; }

SystemSettings SettingService::update(const SystemSettings& next) {
    check_length(next.company.name, 100, "公司名称");
    check_length(next.company.phone, 50, "联系电话");
    check_length(next.company.address, 200, "公司地址");
    if (next.session_idle_minutes < 1 || next.session_idle_minutes > 1440) {
        throw AppError("INVALID_INPUT", "会话空闲超时应在 1–1440 分钟之间");
    }
    if (next.session_absolute_hours < 1 || next.session_absolute_hours > 720) {
        throw AppError("INVALID_INPUT", "会话绝对上限应在 1–720 小时之间");
    }
    // The idle limit must be strictly shorter: with 12 hours (720 minutes), 719 passes and 720 is
    // refused.
    if (static_cast<int64_t>(next.session_idle_minutes) >= static_cast<int64_t>(next.session_absolute_hours) * 60) {
        throw AppError("INVALID_INPUT", "会话绝对上限必须大于空闲超时");
    }
    if (next.cost_basis != "INCLUSIVE" && next.cost_basis != "NET") {
        throw AppError("INVALID_INPUT", "成本口径只支持 INCLUSIVE 或 NET");
    }
    // Declared after the checks, so refused input does not touch the counter. The destructor runs
    // once the return value is built, after the closing load(); the policy that load() kept is
    // then out of date by number and is read once more.
    struct Bump {
        // Also after a failed save: the next read finds what is stored.
        ~Bump() { g_settings_generation.fetch_add(1); }
    } bump;
    db_.write([&](sqlite3* conn) {
        save_one(conn, "company_name", next.company.name);
        save_one(conn, "company_phone", next.company.phone);
        save_one(conn, "company_address", next.company.address);
        save_one(conn, "allow_negative_stock", next.allow_negative_stock ? "1" : "0");
        save_one(conn, "session_idle_minutes", std::to_string(next.session_idle_minutes));
        save_one(conn, "session_absolute_hours", std::to_string(next.session_absolute_hours));
        // Read before save_one overwrites it, to tell below whether the basis really changes.
        const std::string old_basis = read_value(conn, "cost_basis");
        save_one(conn, "cost_basis", next.cost_basis);
        if (old_basis != next.cost_basis) {
            // One time for both the value and the row's stamp. The caller's cost_basis_changed_at
            // is ignored: the time is set here alone, in the same transaction as the basis.
            const std::string now = now_text();
            Stmt s(conn,
                   "UPDATE app_setting SET value = ?, updated_at = ?, updated_by = ? "
                   "WHERE key = 'cost_basis_changed_at';");
            s.bind(1, now).bind(2, now).bind(3, current_user());
            s.run();
        }
    });
    return load();
}

} // namespace mirvel
