/*
 * Keeps the desktop sign-in state in the database: two on/off choices in app_setting and a
 * remembered token in local_remember_token, of which only a hash is stored. The gate and prompt
 * checks combine a stored choice with the built-in administrator's row, both read inside one read
 * callback. Issuing a token replaces the old row, validating it stamps or deletes the row, and
 * clearing empties the table, each within one write callback. Token times are set and compared in
 * SQL, so SQLite's clock alone decides expiry.
 */
#include "server/local_signin.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/ids.h"
#include "server/sessions.h"
#include "server/users.h"

namespace mirvel {

namespace {

constexpr const char* kPasswordKey = "local_password_enabled";
constexpr const char* kRememberKey = "local_remember_enabled";

// Stores the text "1" or "0", which the readers compare exactly. With no row the two choices
// differ: the password gate counts as off, remembering counts as on.
void upsert_setting(Db& db, const char* key, bool enabled) {
    db.write([&](sqlite3* conn) {
        Stmt(conn,
             "INSERT INTO app_setting (key, value, updated_at, updated_by) VALUES (?, ?, ?, 'system') "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at;")
            .bind(1, key)
            .bind(2, enabled ? "1" : "0")
            .bind(3, now_text())
            .run();
    });
}

// The built-in administrator's state: found, active, has a password.
struct AdminState {
    bool found = false;
    bool active = false;
    bool has_password = false;
};

// A missing or deleted account returns with all three flags false, so callers need no separate
// error path.
AdminState read_admin(sqlite3* conn) {
    AdminState admin;
    Stmt st(conn, "SELECT status, password_hash FROM app_user WHERE id = ? AND is_deleted = 0 LIMIT 1;");
    st.bind(1, kBuiltinAdminId);
    if (!st.step()) return admin;
    admin.found = true;
    admin.active = st.i64(0) != 0;
    admin.has_password = !st.text(1).empty();
    return admin;
}

} // namespace

bool bootstrap_token_accepts(bool consumed, const std::string& given, const std::string& expected,
                             std::chrono::steady_clock::time_point deadline,
                             std::chrono::steady_clock::time_point now) {
    // An empty given token is refused before the comparison, even if the expected one is empty
    // too. The consumed flag comes in by value, so marking the token as used is left to the
    // caller.
    return !consumed && !given.empty() && now <= deadline && constant_time_equals(given, expected);
}

std::string read_setting_value(sqlite3* conn, std::string_view key) {
    Stmt st(conn, "SELECT value FROM app_setting WHERE key = ?;");
    st.bind(1, key);
    return st.step() ? st.text(0) : std::string();
}

bool local_password_required(const Db& db, bool local_mode) {
    if (!local_mode) return false;
    bool required = false;
    db.read([&](sqlite3* conn) {
        const AdminState admin = read_admin(conn);
        // Without a password there is nothing to ask for, so a stored "1" does not turn the gate
        // on by itself.
        if (!admin.found || !admin.active || !admin.has_password) return;
        required = read_setting_value(conn, kPasswordKey) == "1";
    });
    return required;
}

bool local_password_prompt_pending(const Db& db, bool local_mode) {
    if (!local_mode) return false;
    bool pending = false;
    db.read([&](sqlite3* conn) {
        // Only an explicit "0" ends the matter; with no row, or with "1" but no password hash, the
        // prompt can still come up.
        if (read_setting_value(conn, kPasswordKey) == "0") return;
        Stmt st(conn,
                "SELECT EXISTS(SELECT 1 FROM item WHERE is_deleted = 0) OR "
                "EXISTS(SELECT 1 FROM partner WHERE is_deleted = 0) OR EXISTS(SELECT 1 FROM doc_header);");
        const bool has_data = st.step() && st.i64(0) != 0;
        const AdminState admin = read_admin(conn);
        pending = has_data && admin.found && admin.active && !admin.has_password;
    });
    return pending;
}

void save_local_password_choice(Db& db, bool enabled) { upsert_setting(db, kPasswordKey, enabled); }

void save_local_remember_choice(Db& db, bool enabled) { upsert_setting(db, kRememberKey, enabled); }

bool local_remember_enabled(const Db& db) {
    bool enabled = true;
    // A missing row reads as "", which is not "0", so remembering is on by default.
    db.read([&](sqlite3* conn) { enabled = read_setting_value(conn, kRememberKey) != "0"; });
    return enabled;
}

// The plain token leaves only in the returned struct. user_id and actor go to the audit entry
// alone, as the token row names no user.
IssuedRememberToken issue_local_remember_token(Db& db, int64_t user_id, const std::string& actor) {
    IssuedRememberToken issued;
    issued.token = random_hex(32);
    const std::string digest = hash_token(issued.token);
    db.write([&](sqlite3* conn) {
        // Runs in the same write as the insert, so at most one token remains and the previous one
        // stops working.
        exec_sql(conn, "DELETE FROM local_remember_token;");
        Stmt(conn,
             "INSERT INTO local_remember_token (token_hash, issued_at, expires_at, last_used_at) "
             "VALUES (?, datetime('now'), datetime('now', ?), datetime('now'));")
            .bind(1, digest)
            .bind(2, "+30 days")
            .run();
        // Read back rather than computed here, so the caller gets exactly the text that validation
        // later compares.
        Stmt st(conn, "SELECT expires_at FROM local_remember_token WHERE token_hash = ?;");
        st.bind(1, digest);
        if (st.step()) issued.expires_at = st.text(0);
        audit_write_as(conn, actor, "remember_issue", "auth", user_id, actor, "签发本机免输凭据");
    });
    return issued;
}

bool validate_local_remember_token(Db& db, const std::string& token, std::string* message) {
    auto refuse = [&](const char* text) {
        if (message) *message = text;
        return false;
    };
    if (token.empty()) return refuse("缺少本机免输凭据");
    const std::string digest = hash_token(token);
    // Check and stamp (or delete) in one transaction, so a token replaced by a
    // concurrent issue is never reported good after it was deleted.
    bool found = false, expired = false, clock_back = false;
    db.write([&](sqlite3* conn) {
        // datetime() text has a fixed width, so text order is time order. A token is expired at
        // expires_at itself, while an issue or use in the current second does not count as a clock
        // moved back. If it was issued on day 0 and last used on day 10, a clock set to day 5
        // fails on last_used_at although it is past the issue time.
        Stmt st(conn,
                "SELECT expires_at <= datetime('now'), issued_at > datetime('now'), last_used_at > datetime('now') "
                "FROM local_remember_token WHERE token_hash = ? LIMIT 1;");
        st.bind(1, digest);
        if (!st.step()) return;
        found = true;
        expired = st.i64(0) != 0;
        clock_back = st.i64(1) != 0 || st.i64(2) != 0;
        if (expired || clock_back) {
            Stmt(conn, "DELETE FROM local_remember_token WHERE token_hash = ?;").bind(1, digest).run();
        } else {
            // Raises the mark for the next clock check; expires_at stays, so use does not prolong
            // the 30 days.
            Stmt(conn, "UPDATE local_remember_token SET last_used_at = datetime('now') WHERE token_hash = ?;")
                .bind(1, digest)
                .run();
        }
    });
    if (!found) return refuse("本机免输凭据无效，请重新输入口令");
    if (clock_back) return refuse("系统时间早于凭据签发时间，本机免输已失效");
    if (expired) return refuse("本机免输已过期，请重新输入口令");
    return true;
}

// Empties the table whatever user_id is, and writes the audit entry even when there was no token.
void clear_local_remember_tokens(Db& db, int64_t user_id, const std::string& actor, const char* note) {
    db.write([&](sqlite3* conn) {
        exec_sql(conn, "DELETE FROM local_remember_token;");
        audit_write_as(conn, actor, "remember_clear", "auth", user_id, actor, note);
    });
}

// An expired token still counts here until it is validated, replaced or cleared.
bool has_local_remember_token(const Db& db) {
    bool has = false;
    db.read([&](sqlite3* conn) {
        Stmt st(conn, "SELECT EXISTS(SELECT 1 FROM local_remember_token);");
        has = st.step() && st.i64(0) != 0;
    });
    return has;
}

} // namespace mirvel
