/*
 * Keeps login sessions in a database table and carries their tokens in the sid cookie. The table
 * holds only a hash of each token, so every lookup hashes the presented token first. create
 * inserts the row, and get checks it and drops it once it is no longer valid. Two limits apply: an
 * idle expiry that get pushes forward with use, and an absolute age counted from creation that
 * never moves. get reports through renewed that the expiry moved, so that a caller can send the
 * cookie again with a new Max-Age.
 */
#include "server/sessions.h"

#include <httplib.h>
#include <sodium.h>
#include <sqlite3.h>

#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"

namespace mirvel {

namespace {

// An SQLite date modifier: 30 gives "+30 minutes".
std::string minutes_modifier(int32_t minutes) { return "+" + std::to_string(minutes) + " minutes"; }

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The static
// runs it once, even with several threads, and a failure is remembered for the life of the
// process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

// Uses no key or salt, so one token always gives the same 64 hex digits and the row can be found
// by equality. Changing the digest would orphan the stored sessions.
std::string hash_token(std::string_view token) {
    unsigned char digest[32];
    if (!sodium_ready() ||
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                           token.size(), nullptr, 0) != 0) {
        throw AppError("TOKEN_HASH_FAILED", "会话令牌散列失败");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // High half first: byte 0x4f becomes "4f".
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// The first cookie of that name wins, and a missing one looks the same as an empty one. In "a=1;
// sid=x=y" the second piece is " sid=x=y"; its leading space is dropped and the value is "x=y",
// since only the first "=" splits.
std::string cookie_value(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        std::string_view piece(header.data() + start, end - start);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            size_t first = key.find_first_not_of(' ');
            // A name of nothing but spaces stays as it is.
            if (first != std::string_view::npos) key.remove_prefix(first);
            if (key == name) return std::string(piece.substr(eq + 1));
        }
        // end is the header's size only when no further semicolon was found, so this was the last
        // piece.
        if (end == header.size()) break;
        start = end + 1;
    }
    return {};
}

std::string cookie_attributes(const httplib::Request& req, int64_t seconds) {
    std::string out = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(seconds);
    if (req.get_header_value("X-Forwarded-Proto") == "https") out += "; Secure";
    return out;
}

void set_session_cookie(const httplib::Request& req, httplib::Response& res, const std::string& token,
                        int32_t idle_minutes) {
    // Widened before multiplying, so a large number of minutes cannot overflow 32 bits; 30 minutes
    // give 1800 seconds.
    res.set_header("Set-Cookie", "sid=" + token + cookie_attributes(req, int64_t{idle_minutes} * 60));
}

SessionStore::SessionStore(Db& db) : db_(db) { purge_expired(); }

// The returned struct is the only place the plain token exists; it cannot be recovered from the
// row. The csrf value is stored as it is, because get has to hand it back.
CreatedSession SessionStore::create(int64_t user_id, int32_t idle_minutes) {
    CreatedSession created;
    created.token = random_hex(32);
    created.csrf = random_hex(32);
    const std::string digest = hash_token(created.token);
    db_.write([&](sqlite3* conn) {
        Stmt(conn,
             "INSERT INTO app_session (token_hash, user_id, csrf, created_at, last_seen_at, expires_at) "
             "VALUES (?, ?, ?, datetime('now', 'localtime'), datetime('now', 'localtime'), "
             "datetime('now', 'localtime', ?));")
            .bind(1, digest)
            .bind(2, user_id)
            .bind(3, created.csrf)
            .bind(4, minutes_modifier(idle_minutes))
            .run();
    });
    return created;
}

std::optional<Session> SessionStore::get(const std::string& token, int32_t idle_minutes, int32_t absolute_hours,
                                         bool* renewed) {
    // Cleared first, so each early return below reports no renewal.
    if (renewed) *renewed = false;
    if (token.empty()) return std::nullopt;
    const std::string digest = hash_token(token);

    std::optional<Session> session;
    // Filled by the read and acted on after it, so that the delete and the update run outside the
    // read callback.
    bool expired = false, too_old = false, needs_renew = false, active = false;
    // The times are text in one year-first format, so comparing them as strings orders them by
    // time. The inner joins mean that a session without its user or role row is not found at all.
    db_.read([&](sqlite3* conn) {
        // Every request runs this: the reader keeps it prepared.
        auto handle = Db::cached(conn,
                "SELECT s.user_id, u.username, r.code, s.csrf, "
                "s.expires_at <= datetime('now', 'localtime') AS expired, "
                "s.created_at <= datetime('now', 'localtime', ?) AS too_old, "
                "s.last_seen_at <= datetime('now', 'localtime', ?) AS needs_renew, "
                "u.is_deleted, u.status, u.must_change_password "
                "FROM app_session s JOIN app_user u ON u.id = s.user_id JOIN app_role r ON r.id = u.role_id "
                "WHERE s.token_hash = ? LIMIT 1;");
        Stmt& st = *handle;
        // With 12 absolute hours the first modifier is "-12 hours", so a session created 12 hours
        // ago or earlier is too old. The second limits renewal to sessions last seen at least 60
        // seconds ago, which spares most requests a write.
        st.bind(1, "-" + std::to_string(absolute_hours) + " hours").bind(2, "-60 seconds").bind(3, digest);
        if (!st.step()) return;
        Session s;
        s.user_id = st.i64(0);
        s.username = st.text(1);
        s.role = st.text(2);
        s.csrf = st.text(3);
        expired = st.i64(4) != 0;
        too_old = st.i64(5) != 0;
        needs_renew = st.i64(6) != 0;
        active = st.i64(7) == 0 && st.i64(8) != 0;
        s.must_change_password = st.i64(9) != 0;
        session = std::move(s);
    });
    if (!session) return std::nullopt;
    // A deleted or disabled user loses the session at its next use, not only when it expires.
    if (expired || too_old || !active) {
        erase(token);
        return std::nullopt;
    }
    if (needs_renew) {
        bool changed = false;
        // Sliding the expiry is a write; on a full disk the session simply
        // keeps its old expiry, so reading goes on while space is short.
        try {
            // The update repeats the 60-second condition because several requests may have read
            // the same old row. The first one moves last_seen_at, the others then change no row,
            // and only the first reports renewed.
            db_.write([&](sqlite3* conn) {
                Stmt(conn,
                     "UPDATE app_session SET last_seen_at = datetime('now', 'localtime'), "
                     "expires_at = datetime('now', 'localtime', ?) "
                     "WHERE token_hash = ? AND last_seen_at <= datetime('now', 'localtime', ?);")
                    .bind(1, minutes_modifier(idle_minutes))
                    .bind(2, digest)
                    .bind(3, "-60 seconds")
                    .run();
                // Read inside the callback, since the count belongs to this connection's latest
                // change.
                changed = sqlite3_changes(conn) > 0;
            });
        } catch (const AppError& e) {
            if (e.code() != "DISK_FULL") throw;
        }
        if (renewed) *renewed = changed;
    }
    return session;
}

void SessionStore::erase(const std::string& token) {
    if (token.empty()) return;
    const std::string digest = hash_token(token);
    db_.write([&](sqlite3* conn) {
        Stmt(conn, "DELETE FROM app_session WHERE token_hash = ?;").bind(1, digest).run();
    });
}

// Looks at the idle expiry only. A session past just its absolute age, or of a disabled user,
// stays until get meets it or its idle expiry passes.
void SessionStore::purge_expired() {
    db_.write([&](sqlite3* conn) {
        Stmt(conn, "DELETE FROM app_session WHERE expires_at <= datetime('now', 'localtime');").run();
    });
}

} // namespace mirvel
