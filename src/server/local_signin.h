// Local (desktop) sign-in: the one-use start-up token, the optional local
// password gate and the remembered sign-in token of the built-in
// administrator. Remember-token times are UTC (datetime('now')), unlike the
// local times of sessions; each table is compared only against its own clock.
// The built-in administrator is always account 1, whatever its name.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace mirvel {

class Db;

// Whether a start-up token exchange succeeds: not consumed yet, the token
// given and equal (constant time) to the expected one, and `now` no later than
// the deadline (at the deadline itself it still counts).
bool bootstrap_token_accepts(bool consumed, const std::string& given, const std::string& expected,
                             std::chrono::steady_clock::time_point deadline,
                             std::chrono::steady_clock::time_point now);

struct IssuedRememberToken {
    std::string token;       // 64 lower-case hex characters, never stored
    std::string expires_at;  // UTC, as stored
};

// "SELECT value FROM app_setting WHERE key = ?", "" when there is no row.
std::string read_setting_value(sqlite3* conn, std::string_view key);

// The password gate is on: local mode, administrator active with a password,
// and local_password_enabled exactly "1".
bool local_password_required(const Db& db, bool local_mode);
// The front end should offer to set a local password: local mode, business
// data present, administrator active without a password, and the choice not
// stored as "0".
bool local_password_prompt_pending(const Db& db, bool local_mode);
void save_local_password_choice(Db& db, bool enabled);
void save_local_remember_choice(Db& db, bool enabled);
// False only when local_remember_enabled is exactly "0".
bool local_remember_enabled(const Db& db);

// Replaces any remembered token with a new one valid for 30 days.
IssuedRememberToken issue_local_remember_token(Db& db, int64_t user_id, const std::string& actor);
// Whether the token is good; when it is not, *message says why. An expired
// token, or one seen after the clock moved back, is deleted.
bool validate_local_remember_token(Db& db, const std::string& token, std::string* message);
void clear_local_remember_tokens(Db& db, int64_t user_id, const std::string& actor, const char* note);
bool has_local_remember_token(const Db& db);

} // namespace mirvel
