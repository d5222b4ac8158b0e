// User accounts (table app_user): CRUD, sign-in by name and password with a
// failure counter and a timed lock, password set/change. Passwords are kept
// only as argon2id hashes in libargon2's encoded form.
// Invariants:
//   1. account 1 is the built-in administrator: never deleted, disabled or
//      given another role (the rules are bound to the id, not the name);
//   2. a user name is never reused, not even a deleted account's;
//   3. setting, changing or resetting a password, disabling and deleting
//      end every session of the account.
// Argon2id runs outside the writer lock, at most 8 at a time (one fewer than
// the hardware threads when that is more), 64 MiB each; the HTTP server's
// sign-in lane has as many workers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

class Db;

inline constexpr int64_t kBuiltinAdminId = 1;

struct UserRow {
    int64_t id = 0;
    std::string username;
    std::string display_name;
    std::string role;  // app_role.code
    bool active = true;
    bool must_change_password = false;
    std::string created_at;
    std::string updated_at;
    int64_t version = 0;  // raised by one with every change of the stored row
};

struct UserInput {
    std::string username;
    std::string display_name;
    std::string role = "viewer";
    bool active = true;
    std::string password;  // on update, empty keeps the stored password
};

struct SignInResult {
    enum class Outcome { signed_in, bad_credentials, locked };
    Outcome outcome = Outcome::bad_credentials;
    int64_t lock_minutes = 0;  // locked: whole minutes left, a started minute counts
    UserRow user;              // signed_in: the account
};

// 8 to 128 characters (Unicode code points of the UTF-8 text).
bool password_acceptable(std::string_view password);
// argon2id, t=3, 64 MiB, p=1, 16-byte salt from /dev/urandom, 32-byte hash.
std::string hash_password(std::string_view password);
// False for an empty or malformed hash without further ado.
bool verify_password(std::string_view encoded_hash, std::string_view password);
// How many argon2id computations may run at once.
int password_hash_concurrency();

class UserService {
public:
    explicit UserService(Db& db) : db_(db) {}

    std::vector<UserRow> list() const;
    UserRow get(int64_t id) const;
    UserRow find_by_username(std::string_view username) const;
    UserRow create(const UserInput& input);
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    UserRow update(int64_t id, const UserInput& input, std::optional<int64_t> expected_version = std::nullopt);
    void remove(int64_t id);
    // Commits counters, lock and audit rows whatever the outcome. An unknown
    // name, a disabled account and one without a password cost the same
    // argon2id verification as a wrong password (against a fixed hash), so
    // the time of an answer does not tell which names exist.
    SignInResult check_sign_in(std::string_view username, std::string_view password, std::string_view source);
    // check_sign_in that returns the row or throws INVALID_CREDENTIALS /
    // ACCOUNT_LOCKED "账号已锁定，请 <n> 分钟后再试".
    UserRow authenticate(std::string_view username, std::string_view password, std::string_view source);
    bool has_password(int64_t id) const;
    // An administrator's reset; with force_change_if_unset an account that
    // had no password must change the new one at its next sign-in.
    void set_password(int64_t id, std::string_view password, bool force_change_if_unset);
    void change_password(int64_t id, std::string_view old_password, std::string_view new_password);

private:
    Db& db_;
};

} // namespace mirvel
