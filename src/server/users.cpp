/*
 * Keeps user accounts in SQLite and decides sign-ins and password changes. Argon2 work normally
 * runs before a write transaction opens and draws on one process-wide pool of slots, so hashing
 * does not hold up other writers. Sign-in and password change verify against a snapshot, re-read
 * the account inside the write and start over when it differs. The row change, its audit entry,
 * the ending of sessions and the lifting of locks share one write callback. Refusals leave as
 * AppError, except that check_sign_in reports its outcome in a result, which authenticate turns
 * into a row or an error.
 */
#include "server/users.h"

#include <argon2.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/record_ops.h"
#include "core/text_rules.h"
#include "http/roles.h"
#include "server/login_guard.h"

namespace mirvel {

namespace {

constexpr const char* kPasswordLengthMessage = "口令长度应为 8–128 个字符";
constexpr const char* kBadCredentials = "用户名或口令错误";
// What a sign-in verifies the password against when there is no hash to
// check: the same parameters as every stored hash (argon2id, t=3, 64 MiB,
// p=1), so it costs the same. It is the hash of a password nobody has.
constexpr const char* kNoAccountHash =
    "$argon2id$v=19$m=65536,t=3,p=1$2jMQQyFSjsfsvHK6X82ioA$9bhZff9xxERvQ/4CntdCsU2myq2TCKiTkscmRc6p7Hg";
// Counted in bytes, not characters: 21 three-byte characters fill 63 of them and a 22nd no longer
// fits.
constexpr size_t kLogNameMaxBytes = 64;
// A verification that raced a concurrent change is redone this many times
// before it is done inside the write transaction after all.
constexpr int kVerifyAttempts = 3;

// Bounds how many argon2id computations (64 MiB each) run at once: 8, or one
// fewer than the hardware threads when that is more.
class HashSlots {
public:
    HashSlots() {
        // hardware_concurrency may return 0 when the count is unknown, which falls to the 8
        // branch. With 9 threads the result is 8, with 10 it is 9, with 16 it is 15.
        unsigned hw = std::thread::hardware_concurrency();
        free_ = (hw > 9) ? static_cast<int>(hw) - 1 : 8;
        // Set once here and never changed afterwards, so total() can read it without the mutex,
        // unlike free_.
        total_ = free_;
    }
    void acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested again after every wake-up, so a spurious wake-up or a slot taken
        // by another thread in between cannot push free_ below zero.
        cv_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    int total() const { return total_; }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++free_;
        }
        // Notified after the mutex is released, so the woken thread does not at once block on it.
        // One slot came free, so waking one waiter is enough.
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int free_ = 8;
    int total_ = 8;
};

// The pool is built on first use, and C++ makes that initialisation thread-safe. Hashing and
// verifying share it, so their combined number stays within the bound.
HashSlots& hash_slots() {
    static HashSlots slots;
    return slots;
}

// Holds one slot for its own lifetime, so the slot is returned on an exception too. Copying is
// deleted because a copy would release a slot it never acquired. Keep its scope to the argon2
// call: no holder waits for the database, so a verification inside a write transaction can wait
// for a slot without a deadlock.
struct SlotGuard {
    SlotGuard() { hash_slots().acquire(); }
    ~SlotGuard() { hash_slots().release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

// Length of a UTF-8 sequence starting with `lead`, 0 when it cannot start one.
size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Bytes from
    // 0xF5 up would lie beyond U+10FFFF, and 0x80 to 0xBF are continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Length of the valid UTF-8 character at text[i], 0 when it is malformed.
size_t valid_char_at(std::string_view text, size_t i) {
    // The caller must pass i below text.size(), since the lead byte is read before any bounds
    // check. Unsigned bytes are needed because comparisons such as >= 0xC2 would fail on a signed
    // char.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = utf8_sequence_length(p[i]);
    // Must come before the loop: a sequence cut off by the end of the text is refused here instead
    // of being read past the end.
    if (n == 0 || i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
    }
    if (n == 3) {
        if (p[i] == 0xE0 && p[i + 1] < 0xA0) return 0;  // overlong
        if (p[i] == 0xED && p[i + 1] >= 0xA0) return 0;  // surrogate
    }
    if (n == 4) {
        // After 0xF0, a second byte below 0x90 would encode a value that fits in three bytes.
        // After 0xF4, one of 0x90 or more would exceed U+10FFFF.
        if (p[i] == 0xF0 && p[i + 1] < 0x90) return 0;
        if (p[i] == 0xF4 && p[i + 1] >= 0x90) return 0;
    }
    return n;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters in
// well-formed UTF-8: eight three-byte characters are 24 bytes and count as 8. Nothing is
// validated, and a stray continuation byte adds nothing to the count.
size_t count_code_points(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The name written to the audit log for a sign-in attempt: cleaned of
// malformed bytes and control characters (it ends up in JSON answers) and cut
// to at most 64 bytes at a character boundary.
std::string log_name_for(std::string_view username) {
    if (username.empty()) return "（空用户名）";
    std::string out;
    size_t i = 0;
    while (i < username.size()) {
        size_t n = valid_char_at(username, i);
        std::string_view piece;
        if (n == 0) {
            // The replacement character U+FFFD in UTF-8. One bad input byte becomes three output
            // bytes, while only that single byte is skipped, so decoding picks up again at the
            // very next one.
            piece = "\xEF\xBF\xBD";
            n = 1;
        } else if (n == 1 && (static_cast<unsigned char>(username[i]) < 0x20 || username[i] == 0x7f)) {
            piece = " ";
        } else {
            piece = username.substr(i, n);
        }
        // The size is tested on the cleaned piece before it is appended, so the limit covers
        // replacements too and a character is never split.
        if (out.size() + piece.size() > kLogNameMaxBytes) break;
        out.append(piece);
        i += n;
    }
    return out;
}

// Fills the salt from /dev/urandom and accepts it only when all n bytes arrived. If the device
// cannot be opened or the read falls short, every byte is written again from std::random_device,
// so no partly filled salt is used.
void read_random_salt(unsigned char* salt, size_t n) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (in && in.read(reinterpret_cast<char*>(salt), static_cast<std::streamsize>(n)) &&
        static_cast<size_t>(in.gcount()) == n) {
        return;
    }
    std::random_device device;
    for (size_t i = 0; i < n; ++i) salt[i] = static_cast<unsigned char>(device() & 0xFF);
}

// The column order is a contract with read_user_row, which reads by index 0 to 8. The query in
// read_login_state repeats the same nine columns and adds the hash as the tenth, so a change here
// has to be made in all three places. The inner join drops a user whose role_id matches no role.
const char* kRowColumns =
    "SELECT u.id, u.username, u.display_name, r.code, u.status, u.must_change_password, u.created_at, "
    "u.updated_at, u.version FROM app_user u JOIN app_role r ON r.id = u.role_id";

UserRow read_user_row(const Stmt& st) {
    UserRow row;
    row.id = st.i64(0);
    row.username = st.text(1);
    row.display_name = st.text(2);
    row.role = st.text(3);
    row.active = st.i64(4) != 0;
    row.must_change_password = st.i64(5) != 0;
    row.created_at = st.text(6);
    row.updated_at = st.text(7);
    row.version = st.i64(8);
    return row;
}

void require_user_exists(sqlite3* conn, int64_t id) {
    Stmt st(conn, "SELECT 1 FROM app_user WHERE id = ? AND is_deleted = 0 LIMIT 1;");
    st.bind(1, id);
    if (!st.step()) throw AppError("NOT_FOUND", "用户不存在或已删除");
}

// Deleted rows are deliberately not filtered out, which is what keeps a deleted account's name
// taken. own_id excludes the account being edited, so saving it under its present name is no
// clash; create passes 0 because it has no id yet. Call it inside the write that stores the name,
// so that the check and the change belong together.
void require_name_free(sqlite3* conn, const std::string& username, int64_t own_id) {
    Stmt st(conn, "SELECT 1 FROM app_user WHERE username = ? AND id <> ? LIMIT 1;");
    st.bind(1, username).bind(2, own_id);
    if (st.step()) throw AppError("DUPLICATE_CODE", "用户名已存在: " + username);
}

// Turns a role code into the key stored in app_user.role_id. validate_input has already asked
// role_exists, but the table needs its own row for the code, and a missing one gives the same
// INVALID_ROLE.
int64_t role_id_of(sqlite3* conn, const std::string& code) {
    Stmt st(conn, "SELECT id FROM app_role WHERE code = ?;");
    st.bind(1, code);
    if (!st.step()) throw AppError("INVALID_ROLE", "角色不存在: " + code);
    return st.i64(0);
}

// Needs no database, so create and update call it first, before spending an argon2 computation on
// input that would be refused anyway.
void validate_input(const UserInput& input) {
    if (input.username.empty()) throw AppError("INVALID_INPUT", "用户名不能为空");
    if (!role_exists(input.role)) throw AppError("INVALID_ROLE", "角色不存在: " + input.role);
}

// Control and direction-changing characters in a user name would forge log
// and audit lines and make a name nobody can type. What the account already
// holds passes unchanged.
void check_texts(const UserInput& input, const std::string* stored_username, const std::string* stored_display) {
    check_changed_text(input.username, stored_username, "用户名", TextRule::username);
    check_changed_text(input.display_name, stored_display, "显示名", TextRule::name);
}

void require_acceptable(std::string_view password) {
    if (!password_acceptable(password)) throw AppError("INVALID_PASSWORD", kPasswordLengthMessage);
}

// Runs on the caller's connection, so the sessions end within the same write as the change that
// calls for it.
void end_sessions(sqlite3* conn, int64_t user_id) {
    Stmt(conn, "DELETE FROM app_session WHERE user_id = ?;").bind(1, user_id).run();
}

// The password hash of a live user ("" when it has none), nullopt when there
// is no such user.
std::optional<std::string> stored_hash(sqlite3* conn, int64_t id) {
    Stmt st(conn, "SELECT password_hash FROM app_user WHERE id = ? AND is_deleted = 0 LIMIT 1;");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// Stores a new hash, lifts any lock and ends the user's sessions.
// `must_change` is the SQL for the flag, read against the old row.
void store_password(sqlite3* conn, int64_t id, const std::string& hash, const std::string& must_change) {
    // must_change is spliced into the statement as SQL, not bound, so it must stay fixed text from
    // this file: callers pass "0" or a CASE expression. SQL evaluates the right-hand sides before
    // assigning, so that CASE still sees the previous password_hash although the same statement
    // replaces it.
    const AuditStamp stamp = audit_stamp();
    Stmt(conn, "UPDATE app_user SET password_hash = ?, must_change_password = " + must_change +
                   ", failed_count = 0, locked_until = '', updated_at = ?, updated_by = ? "
                   "WHERE id = ? AND is_deleted = 0;")
        .bind(1, hash)
        .bind(2, stamp.at)
        .bind(3, stamp.user)
        .bind(4, id)
        .run();
    end_sessions(conn, id);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// What authenticate knows of an attempt at one moment: the account of the
// name, if any, and the lock that refuses the attempt, if any.
struct LoginState {
    bool found = false;
    UserRow row;
    std::string hash;
    LoginRefusal refusal;
    // A disabled account is treated like an unknown name from here on: its id is not used for
    // locks or counters, and its hash is not checked.
    bool usable() const { return found && row.active; }
    // Same in everything the outcome depends on, the time left of a lock
    // aside.
    bool same_case(const LoginState& other) const {
        // Refusals are compared as yes or no, because the seconds left shrink between the two
        // reads and would otherwise force a needless retry. Changes to the display name or role do
        // not count either, since the password check does not depend on them.
        if (found != other.found || bool(refusal) != bool(other.refusal)) return false;
        if (!found) return true;
        return row.id == other.row.id && row.active == other.row.active && hash == other.hash;
    }
};

LoginState read_login_state(sqlite3* conn, std::string_view username, std::string_view address, int64_t now) {
    LoginState state;
    Stmt st(conn,
            "SELECT u.id, u.username, u.display_name, r.code, u.status, u.must_change_password, u.created_at, "
            "u.updated_at, u.version, u.password_hash FROM app_user u JOIN app_role r ON r.id = u.role_id "
            "WHERE u.username = ? AND u.is_deleted = 0 LIMIT 1;");
    st.bind(1, username);
    if (st.step()) {
        state.found = true;
        state.row = read_user_row(st);
        state.hash = st.text(9);
    }
    // Has to follow the row read, since the lock lookup takes the account id. An unknown or
    // disabled account is passed as 0.
    state.refusal = login_refusal(conn, username, address, state.usable() ? state.row.id : 0, now);
    return state;
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch())
        .count();
}

// A lock's time left in whole minutes, a started minute counting as one.
int64_t started_minutes(int64_t seconds) { return (seconds + 59) / 60; }

using LoginOutcome = SignInResult::Outcome;

// The outcome of the password check for a snapshot of the attempt, or none
// when a lock decides without one. Where there is nothing to check (no
// account, a disabled one, no password) the fixed hash is verified all the
// same and the answer is false.
std::optional<bool> check_password(const LoginState& state, std::string_view password) {
    if (state.refusal) return std::nullopt;
    if (!state.usable() || state.hash.empty()) {
        // The result is dropped on purpose; the call is made for its running time. verify_password
        // returns at once on an empty hash, so passing state.hash here would answer noticeably
        // faster.
        verify_password(kNoAccountHash, password);
        return false;
    }
    return verify_password(state.hash, password);
}

// Every lock of the account's names, old and new, ends with a reset.
void lift_locks_of(sqlite3* conn, int64_t id, const std::string& new_name = "") {
    Stmt st(conn, "SELECT username FROM app_user WHERE id = ?;");
    st.bind(1, id);
    if (st.step()) lift_login_locks(conn, st.text(0));
    if (!new_name.empty()) lift_login_locks(conn, new_name);
}

} // namespace

bool password_acceptable(std::string_view password) {
    size_t n = count_code_points(password);
    return n >= 8 && n <= 128;
}

// Draws a fresh salt per call, so equal passwords give different hashes. The encoded result
// carries salt and parameters, which is why verification needs nothing else. If the cost
// parameters change here, kNoAccountHash must be regenerated to match, or sign-ins for unknown
// names would take a different time.
std::string hash_password(std::string_view password) {
    unsigned char salt[16];
    read_random_salt(salt, sizeof salt);
    char encoded[512];
    int rc;
    {
        SlotGuard slot;
        rc = argon2id_hash_encoded(3, 65536, 1, password.data(), password.size(), salt, sizeof salt, 32, encoded,
                                   sizeof encoded);
    }
    if (rc != ARGON2_OK) throw AppError("PASSWORD_HASH_FAILED", argon2_error_message(rc));
    return std::string(encoded);
}

bool verify_password(std::string_view encoded_hash, std::string_view password) {
    if (encoded_hash.empty()) return false;
    const std::string hash(encoded_hash);  // argon2 wants a terminated text
    SlotGuard slot;
    // Any code other than ARGON2_OK counts as a mismatch, including a hash that cannot be decoded
    // or memory that could not be allocated.
    return argon2id_verify(hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::vector<UserRow> UserService::list() const {
    std::vector<UserRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt st(conn, std::string(kRowColumns) + " WHERE u.is_deleted = 0 ORDER BY u.id;");
        while (st.step()) rows.push_back(read_user_row(st));
    });
    return rows;
}

UserRow UserService::get(int64_t id) const {
    // The optional carries "no row" out of the callback, so the error is raised after the read has
    // finished.
    std::optional<UserRow> row;
    db_.read([&](sqlite3* conn) {
        Stmt st(conn, std::string(kRowColumns) + " WHERE u.id = ? AND u.is_deleted = 0 LIMIT 1;");
        st.bind(1, id);
        if (st.step()) row = read_user_row(st);
    });
    if (!row) throw AppError("NOT_FOUND", "用户不存在或已删除");
    return *row;
}

UserRow UserService::find_by_username(std::string_view username) const {
    std::optional<UserRow> row;
    db_.read([&](sqlite3* conn) {
        Stmt st(conn, std::string(kRowColumns) + " WHERE u.username = ? AND u.is_deleted = 0 LIMIT 1;");
        st.bind(1, username);
        if (st.step()) row = read_user_row(st);
    });
    if (!row) throw AppError("NOT_FOUND", "用户不存在: " + std::string(username));
    return *row;
}

// Checks the input, hashes outside the transaction, then tests the name and inserts within one
// write. Unlike update, an empty password is refused here, because it fails the length rule.
UserRow UserService::create(const UserInput& input) {
    validate_input(input);
    require_acceptable(input.password);
    // There is no stored text to compare with, so null pointers are passed for both names.
    check_texts(input, nullptr, nullptr);
    const std::string hash = hash_password(input.password);
    int64_t id = 0;
    db_.write([&](sqlite3* conn) {
        require_name_free(conn, input.username, 0);
        const int64_t role_id = role_id_of(conn, input.role);
        const AuditStamp stamp = audit_stamp();
        Stmt(conn,
             "INSERT INTO app_user (username, display_name, role_id, password_hash, status, is_deleted, created_at, "
             "created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?);")
            .bind(1, input.username)
            .bind(2, input.display_name)
            .bind(3, role_id)
            .bind(4, hash)
            .bind(5, input.active ? 1 : 0)
            .bind(6, stamp.at)
            .bind(7, stamp.user)
            .bind(8, stamp.at)
            .bind(9, stamp.user)
            .run();
        // Must be read right after the INSERT on the same connection, before audit_write, because
        // another insert there would replace the value.
        id = sqlite3_last_insert_rowid(conn);
        audit_write(conn, "create", "user", id, input.username, "{\"role\":\"" + input.role + "\"}");
    });
    // Read back instead of built from the input, so columns that the INSERT leaves to the
    // database, such as version, carry their stored values.
    return get(id);
}

UserRow UserService::update(int64_t id, const UserInput& input, std::optional<int64_t> expected_version) {
    validate_input(input);
    // Stays empty when no new password was given. That emptiness later selects the UPDATE
    // statement and decides whether locks are lifted and sessions ended.
    std::string hash;
    if (!input.password.empty()) {
        require_acceptable(input.password);
        hash = hash_password(input.password);
    }
    db_.write([&](sqlite3* conn) {
        // Comes before the version check so that a missing or deleted account is reported as
        // NOT_FOUND.
        require_user_exists(conn, id);
        ensure_version(conn, "app_user", id, expected_version);
        {
            Stmt st(conn, "SELECT username, display_name FROM app_user WHERE id = ?;");
            st.bind(1, id);
            // The result need not be tested: require_user_exists found the row in this same write.
            st.step();
            const std::string username = st.text(0);
            const std::string display_name = st.text(1);
            check_texts(input, &username, &display_name);
        }
        // Tested by id, so renaming the account does not lift the protection. Its name, display
        // name and password can still be changed.
        if (id == kBuiltinAdminId) {
            if (input.role != "admin") throw AppError("USER_PROTECTED", "内置管理员不能改角色");
            if (!input.active) throw AppError("USER_PROTECTED", "内置管理员不能停用");
        }
        require_name_free(conn, input.username, id);
        const int64_t role_id = role_id_of(conn, input.role);
        // Must be read before the UPDATE, which would make it equal to the new role and suppress
        // the role_change entry below.
        std::string old_role;
        {
            Stmt st(conn,
                    "SELECT r.code FROM app_user u JOIN app_role r ON r.id = u.role_id "
                    "WHERE u.id = ? AND u.is_deleted = 0 LIMIT 1;");
            st.bind(1, id);
            if (st.step()) old_role = st.text(0);
        }
        const AuditStamp stamp = audit_stamp();
        // Placed before the UPDATE because it looks up the old name in the row; the new one is
        // passed in.
        if (!hash.empty()) lift_locks_of(conn, id, input.username);
        if (!hash.empty()) {
            // A password set through update is one somebody else chose, so must_change_password
            // becomes 1. The other branch leaves the hash, that flag and the lock columns as they
            // are.
            Stmt(conn,
                 "UPDATE app_user SET username = ?, display_name = ?, role_id = ?, status = ?, password_hash = ?, "
                 "must_change_password = 1, failed_count = 0, locked_until = '', updated_at = ?, updated_by = ? "
                 "WHERE id = ? AND is_deleted = 0;")
                .bind(1, input.username)
                .bind(2, input.display_name)
                .bind(3, role_id)
                .bind(4, input.active ? 1 : 0)
                .bind(5, hash)
                .bind(6, stamp.at)
                .bind(7, stamp.user)
                .bind(8, id)
                .run();
        } else {
            Stmt(conn,
                 "UPDATE app_user SET username = ?, display_name = ?, role_id = ?, status = ?, updated_at = ?, "
                 "updated_by = ? WHERE id = ? AND is_deleted = 0;")
                .bind(1, input.username)
                .bind(2, input.display_name)
                .bind(3, role_id)
                .bind(4, input.active ? 1 : 0)
                .bind(5, stamp.at)
                .bind(6, stamp.user)
                .bind(7, id)
                .run();
        }
        // A new password or a disabled account ends the sessions. A mere change of name or role
        // leaves them running.
        if (!hash.empty() || !input.active) end_sessions(conn, id);
        audit_write(conn, "update", "user", id, input.username,
                    "{\"role\":\"" + input.role + "\",\"active\":" + bool_text(input.active) + "}");
        // Written in addition to the update entry, and only for a real change: going from viewer
        // to admin gives two audit rows, saving with the same role gives one.
        if (!old_role.empty() && old_role != input.role) {
            audit_write(conn, "role_change", "user", id, input.username,
                        "{\"from\":\"" + old_role + "\",\"to\":\"" + input.role + "\"}");
        }
    });
    return get(id);
}

void UserService::remove(int64_t id) {
    if (id == kBuiltinAdminId) throw AppError("USER_PROTECTED", "内置管理员不能删除");
    db_.write([&](sqlite3* conn) {
        // Fetched first so that the audit entry can name the account.
        std::string username;
        {
            Stmt st(conn, "SELECT username FROM app_user WHERE id = ?;");
            st.bind(1, id);
            if (st.step()) username = st.text(0);
        }
        soft_delete(conn, "app_user", id);
        end_sessions(conn, id);
        audit_write(conn, "delete", "user", id, username, "");
    });
}

UserRow UserService::authenticate(std::string_view username, std::string_view password, std::string_view source) {
    // check_sign_in has finished its write before anything is thrown here, so the errors below do
    // not interfere with the recorded counters and audit rows.
    SignInResult result = check_sign_in(username, password, source);
    switch (result.outcome) {
    case LoginOutcome::signed_in:
        return result.user;
    case LoginOutcome::locked:
        throw AppError("ACCOUNT_LOCKED", "账号已锁定，请 " + std::to_string(result.lock_minutes) + " 分钟后再试");
    case LoginOutcome::bad_credentials:
        break;
    }
    throw AppError("INVALID_CREDENTIALS", kBadCredentials);
}

// Works in rounds of read, verify and write. A round whose snapshot is outdated writes nothing and
// is repeated; the third round verifies inside the write if need be, so the loop always ends.
SignInResult UserService::check_sign_in(std::string_view username, std::string_view password,
                                        std::string_view source) {
    const std::string log_name = log_name_for(username);
    const std::string suffix = source.empty() ? std::string() : "（来源 " + std::string(source) + "）";
    // Locks and counters use this derived key, while the audit entries use the source as given.
    const std::string address = login_address_key(source);

    SignInResult result;
    for (int attempt = 1;; ++attempt) {
        // The password is checked against a snapshot outside the writer lock;
        // the write below re-reads the account and its locks and starts over
        // when anything the outcome depends on changed in between.
        LoginState seen;
        db_.read([&](sqlite3* conn) { seen = read_login_state(conn, username, address, unix_now()); });
        std::optional<bool> verified = check_password(seen, password);

        bool settled = false;
        db_.write([&](sqlite3* conn) {
            // Taken once, so the lock test and the success or failure recorded below refer to the
            // same second.
            const int64_t now = unix_now();
            LoginState current = read_login_state(conn, username, address, now);
            if (!current.same_case(seen)) {
                if (attempt < kVerifyAttempts) return;
                verified = check_password(current, password);
            }
            settled = true;
            const bool usable = current.usable();
            const UserRow& row = current.row;
            // A lock wins before the password is considered: a correct password is refused as
            // well, and no further failure is counted. The audit entry is written only when the
            // name belongs to a usable account.
            if (current.refusal) {
                result.outcome = LoginOutcome::locked;
                result.lock_minutes = started_minutes(current.refusal.seconds);
                if (usable) {
                    audit_write_as(conn, log_name, "login_failed", "auth", row.id, row.username,
                                   "账号锁定，剩余 " + std::to_string(result.lock_minutes) + " 分钟");
                }
                return;
            }
            // verified holds a value here, because same_case made sure that snapshot and current
            // state agree on there being no refusal, or the check was redone. value_or keeps an
            // empty one from counting as success.
            if (usable && verified.value_or(false)) {
                record_login_success(conn, username, address, row.id, now);
                audit_write_as(conn, row.username, "login", "auth", row.id, row.username, source);
                result.outcome = LoginOutcome::signed_in;
                result.user = row;
                return;
            }
            // Without a usable account the entry carries id 0 and the cleaned name, so a disabled
            // account is logged like an unknown one.
            audit_write_as(conn, log_name, "login_failed", "auth", usable ? row.id : 0,
                           usable ? row.username : log_name, "口令错误" + suffix);
            const LoginFailureOutcome failure =
                record_login_failure(conn, username, address, usable ? row.id : 0, now);
            // This condition and the next are independent, so one failure may produce both
            // account_locked entries.
            if (usable && failure.pair_locked) {
                audit_write_as(conn, log_name, "account_locked", "auth", row.id, row.username,
                               "口令错误连续 " + std::to_string(kLoginPairFailures) + " 次，锁定 " +
                                   std::to_string(kLoginLockSeconds / 60) + " 分钟");
            }
            if (usable && failure.account_locked) {
                audit_write_as(conn, log_name, "account_locked", "auth", row.id, row.username,
                               std::to_string(kLoginLockSeconds / 60) + " 分钟内口令错误 " +
                                   std::to_string(kLoginAccountFailures) + " 次，除常用地址外锁定 " +
                                   std::to_string(kLoginLockSeconds / 60) + " 分钟");
            }
            // The failure just recorded may itself have started a lock. That attempt is then
            // already answered as locked, with the minutes left, and not as bad credentials.
            if (!failure.refusal) {
                result.outcome = LoginOutcome::bad_credentials;
                return;
            }
            result.outcome = LoginOutcome::locked;
            result.lock_minutes = started_minutes(failure.refusal.seconds);
        });
        if (settled) break;
    }
    return result;
}

int password_hash_concurrency() { return hash_slots().total(); }

bool UserService::has_password(int64_t id) const {
    bool has = false;
    db_.read([&](sqlite3* conn) {
        const std::optional<std::string> hash = stored_hash(conn, id);
        // False both for an account without a password and for one that does not exist or is
        // deleted.
        has = hash && !hash->empty();
    });
    return has;
}

void UserService::set_password(int64_t id, std::string_view password, bool force_change_if_unset) {
    require_acceptable(password);
    const std::string hash = hash_password(password);
    db_.write([&](sqlite3* conn) {
        require_user_exists(conn, id);
        // The flag's expression reads the old row: 1 only when it had no password.
        const std::string must_change = force_change_if_unset ? "CASE WHEN password_hash = '' THEN 1 ELSE 0 END" : "0";
        lift_locks_of(conn, id);
        store_password(conn, id, hash, must_change);
        audit_write(conn, "set_password", "user", id, std::to_string(id), "管理员重置口令");
    });
}

void UserService::change_password(int64_t id, std::string_view old_password, std::string_view new_password) {
    require_acceptable(new_password);
    // A change (the forced one after a reset above all) must leave the old
    // password behind.
    if (constant_time_equals(std::string(old_password), std::string(new_password))) {
        throw AppError("INVALID_PASSWORD", "新口令不能与原口令相同");
    }
    // Computed once before the loop, so a retry repeats the verification of the old password but
    // not this hashing.
    const std::string new_hash = hash_password(new_password);
    for (int attempt = 1;; ++attempt) {
        // Verify the old password outside the writer lock against what was
        // stored; start over when the stored hash changed in the meantime.
        std::optional<std::string> seen_hash;
        db_.read([&](sqlite3* conn) { seen_hash = stored_hash(conn, id); });
        // With no such user this is false without any hashing; the write below then normally
        // reports NOT_FOUND through require_user_exists.
        bool verified = seen_hash && verify_password(*seen_hash, old_password);

        bool settled = false;
        db_.write([&](sqlite3* conn) {
            require_user_exists(conn, id);
            // Inside this callback the local stored_hash hides the helper function of the same
            // name.
            std::string username, stored_hash;
            {
                Stmt st(conn, "SELECT username, password_hash FROM app_user WHERE id = ? AND is_deleted = 0 LIMIT 1;");
                st.bind(1, id);
                if (st.step()) {
                    username = st.text(0);
                    stored_hash = st.text(1);
                }
            }
            // Only the hash is compared, so a rename in between does not cause a retry. On the
            // third attempt the current hash is verified within the write, which ends the loop.
            if (!seen_hash || *seen_hash != stored_hash) {
                if (attempt < kVerifyAttempts) return;
                verified = verify_password(stored_hash, old_password);
            }
            settled = true;
            // An account without a password ends here as well, since an empty hash never verifies.
            // A first password has to come from set_password or update.
            if (!verified) throw AppError("INVALID_CREDENTIALS", "原口令不正确");
            lift_locks_of(conn, id);
            // Clears the forced-change flag and ends the user's sessions, including the one from
            // which the change was made.
            store_password(conn, id, new_hash, "0");
            audit_write(conn, "change_password", "user", id, username, "口令已修改");
        });
        if (settled) return;
    }
}

} // namespace mirvel
