// Sign-in sessions: the one owner of table app_session. Tokens are never
// stored, only their BLAKE2b-256 digest, so reading the database does not
// give a session away. Session times are local time as SQLite writes
// datetime('now', 'localtime'); every comparison is made by SQLite on that clock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}

namespace mirvel {

class Db;

// A checked session; name, role and flag are read from the user's row on
// every check, so a change of role applies from the user's next request.
struct Session {
    int64_t user_id = 0;
    std::string username;
    std::string role;
    std::string csrf;
    bool must_change_password = false;
};

// A new session: the token goes to the browser only, the csrf also into the row.
struct CreatedSession {
    std::string token;  // 64 lower-case hex characters
    std::string csrf;   // 64 lower-case hex characters
};

// Unkeyed BLAKE2b with a 32-byte digest, as 64 lower-case hex characters.
std::string hash_token(std::string_view token);

// Value of the named cookie in the request's first Cookie header, or "".
std::string cookie_value(const httplib::Request& req, std::string_view name);
// "; Path=/; HttpOnly; SameSite=Strict; Max-Age=<seconds>" plus "; Secure"
// behind an HTTPS proxy (X-Forwarded-Proto exactly "https").
std::string cookie_attributes(const httplib::Request& req, int64_t seconds);
// Adds the Set-Cookie header that hands the session token to the browser.
void set_session_cookie(const httplib::Request& req, httplib::Response& res, const std::string& token,
                        int32_t idle_minutes);
// The Set-Cookie value that ends the session cookie.
inline constexpr const char* kClearSessionCookie = "sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

class SessionStore {
public:
    // Removes every expired row at once.
    explicit SessionStore(Db& db);

    CreatedSession create(int64_t user_id, int32_t idle_minutes);
    // The live session of the token, sliding its idle window forward at most
    // once a minute. *renewed (when given) tells whether this call renewed it.
    std::optional<Session> get(const std::string& token, int32_t idle_minutes, int32_t absolute_hours,
                               bool* renewed = nullptr);
    void erase(const std::string& token);
    void purge_expired();

private:
    Db& db_;
};

} // namespace mirvel
