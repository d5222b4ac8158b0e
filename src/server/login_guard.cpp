#include "server/login_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/db.h"

namespace mirvel {

namespace {

// Failures in a row of a name from an address are forgotten a day after the
// last one, once no lock is left: the table does not grow with every name
// ever tried.
constexpr int64_t kPairMemorySeconds = 24 * 3600;
// A name longer than any account's is counted by its first bytes.
constexpr size_t kNameKeyBytes = 256;

std::string name_key(std::string_view name) { return std::string(name.substr(0, kNameKeyBytes)); }

int64_t count_since(sqlite3* conn, const char* sql, std::string_view value, int64_t since) {
    CachedStmt s = Db::cached(conn, sql);
    s->bind(1, value).bind(2, since);
    return s->step() ? s->i64(0) : 0;
}

// Seconds left of the address's lock (0: none). The lock runs from the
// failure that brought the address to its limit within the window: while it
// runs, no failure is recorded from there, so that is the address's latest.
int64_t address_seconds_left(sqlite3* conn, std::string_view address, int64_t now) {
    int64_t last = 0;
    {
        CachedStmt s = Db::cached(conn, "SELECT MAX(failed_at) FROM login_failure WHERE address = ?;");
        s->bind(1, address);
        if (!s->step() || s->is_null(0)) return 0;
        last = s->i64(0);
    }
    const int64_t until = last + kLoginLockSeconds;
    if (until <= now) return 0;
    const int64_t count = count_since(
        conn, "SELECT COUNT(*) FROM login_failure WHERE address = ? AND failed_at > ?;", address,
        last - kLoginLockSeconds);
    if (count < kLoginAddressFailures) return 0;
    return until - now;
}

int64_t locked_seconds_left(int64_t locked_until, int64_t now) { return locked_until > now ? locked_until - now : 0; }

bool trusted_address(sqlite3* conn, int64_t user_id, std::string_view address, int64_t now) {
    if (user_id <= 0) return false;
    CachedStmt s = Db::cached(conn,
                              "SELECT 1 FROM login_trusted_address WHERE user_id = ? AND address = ? AND "
                              "signed_in_at > ?;");
    s->bind(1, user_id).bind(2, address).bind(3, now - kTrustedAddressSeconds);
    return s->step();
}

int64_t account_locked_until(sqlite3* conn, const std::string& name) {
    CachedStmt s = Db::cached(conn, "SELECT locked_until FROM login_account_lock WHERE name = ?;");
    s->bind(1, name);
    return s->step() ? s->i64(0) : 0;
}

void keep_longest(LoginRefusal& current, LoginRefusal::Kind kind, int64_t seconds) {
    if (seconds > 0 && seconds > current.seconds) current = LoginRefusal{kind, seconds};
}

} // namespace

std::string login_address_key(std::string_view remote_address) {
    const std::string text(remote_address);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        char v4[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4)) return v4;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return text;
    return std::string(out) + "/64";
}

LoginRefusal login_refusal(sqlite3* conn, std::string_view name, std::string_view address, int64_t user_id,
                           int64_t now) {
    const std::string key = name_key(name);
    LoginRefusal refusal;
    keep_longest(refusal, LoginRefusal::Kind::address, address_seconds_left(conn, address, now));
    {
        CachedStmt s = Db::cached(conn, "SELECT locked_until FROM login_pair_lock WHERE name = ? AND address = ?;");
        s->bind(1, key).bind(2, address);
        if (s->step()) keep_longest(refusal, LoginRefusal::Kind::pair, locked_seconds_left(s->i64(0), now));
    }
    const int64_t account_left = locked_seconds_left(account_locked_until(conn, key), now);
    if (account_left > 0 && !trusted_address(conn, user_id, address, now)) {
        keep_longest(refusal, LoginRefusal::Kind::account, account_left);
    }
    return refusal;
}

LoginFailureOutcome record_login_failure(sqlite3* conn, std::string_view name, std::string_view address,
                                         int64_t user_id, int64_t now) {
    const std::string key = name_key(name);
    const int64_t since = now - kLoginLockSeconds;
    {
        // Kept for two windows: an address's lock counts the window before
        // the failure that set it, until the lock runs out.
        CachedStmt s = Db::cached(conn, "DELETE FROM login_failure WHERE failed_at <= ?;");
        s->bind(1, now - 2 * kLoginLockSeconds);
        s->run();
    }
    {
        CachedStmt s = Db::cached(conn, "DELETE FROM login_pair_lock WHERE last_failed_at <= ? AND locked_until <= ?;");
        s->bind(1, now - kPairMemorySeconds).bind(2, now);
        s->run();
    }
    {
        CachedStmt s = Db::cached(conn, "DELETE FROM login_account_lock WHERE locked_until <= ?;");
        s->bind(1, now);
        s->run();
    }
    {
        CachedStmt s = Db::cached(conn, "INSERT INTO login_failure (name, address, failed_at) VALUES (?, ?, ?);");
        s->bind(1, key).bind(2, address).bind(3, now);
        s->run();
    }

    LoginFailureOutcome out;
    int64_t in_a_row = 0;
    {
        CachedStmt s = Db::cached(conn,
                                  "INSERT INTO login_pair_lock (name, address, failed_count, locked_until, "
                                  "last_failed_at) VALUES (?, ?, 1, 0, ?) ON CONFLICT (name, address) DO UPDATE SET "
                                  "failed_count = failed_count + 1, last_failed_at = excluded.last_failed_at "
                                  "RETURNING failed_count;");
        s->bind(1, key).bind(2, address).bind(3, now);
        if (s->step()) in_a_row = s->i64(0);
    }
    // The fifth failure locks; after the lock has run out, the next failure
    // in the same row locks again at once.
    if (in_a_row >= kLoginPairFailures) {
        CachedStmt s = Db::cached(conn, "UPDATE login_pair_lock SET locked_until = ? WHERE name = ? AND address = ?;");
        s->bind(1, now + kLoginLockSeconds).bind(2, key).bind(3, address);
        s->run();
        out.pair_locked = true;
        keep_longest(out.refusal, LoginRefusal::Kind::pair, kLoginLockSeconds);
    }

    // The whole account: locked at the twentieth failure within the window,
    // and held while failures keep coming (from its own addresses, or
    // anywhere once they are the ones that set it).
    const bool was_locked = account_locked_until(conn, key) > now;
    const int64_t recent =
        count_since(conn, "SELECT COUNT(*) FROM login_failure WHERE name = ? AND failed_at > ?;", key, since);
    if (was_locked || recent >= kLoginAccountFailures) {
        CachedStmt s = Db::cached(conn,
                                  "INSERT INTO login_account_lock (name, locked_until) VALUES (?, ?) ON CONFLICT "
                                  "(name) DO UPDATE SET locked_until = excluded.locked_until;");
        s->bind(1, key).bind(2, now + kLoginLockSeconds);
        s->run();
        out.account_locked = !was_locked;
        if (!was_locked && !trusted_address(conn, user_id, address, now)) {
            keep_longest(out.refusal, LoginRefusal::Kind::account, kLoginLockSeconds);
        }
    }

    keep_longest(out.refusal, LoginRefusal::Kind::address, address_seconds_left(conn, address, now));
    return out;
}

void record_login_success(sqlite3* conn, std::string_view name, std::string_view address, int64_t user_id,
                          int64_t now) {
    {
        CachedStmt s = Db::cached(conn, "DELETE FROM login_pair_lock WHERE name = ? AND address = ?;");
        s->bind(1, name_key(name)).bind(2, address);
        s->run();
    }
    {
        CachedStmt s = Db::cached(conn,
                                  "INSERT INTO login_trusted_address (user_id, address, signed_in_at) VALUES (?, ?, ?) "
                                  "ON CONFLICT (user_id, address) DO UPDATE SET signed_in_at = excluded.signed_in_at;");
        s->bind(1, user_id).bind(2, address).bind(3, now);
        s->run();
    }
    CachedStmt s = Db::cached(conn, "DELETE FROM login_trusted_address WHERE user_id = ? AND signed_in_at <= ?;");
    s->bind(1, user_id).bind(2, now - kTrustedAddressSeconds);
    s->run();
}

void lift_login_locks(sqlite3* conn, std::string_view name) {
    const std::string key = name_key(name);
    for (const char* sql : {"DELETE FROM login_pair_lock WHERE name = ?;", "DELETE FROM login_account_lock WHERE name = ?;",
                            "DELETE FROM login_failure WHERE name = ?;"}) {
        CachedStmt s = Db::cached(conn, sql);
        s->bind(1, key);
        s->run();
    }
}

} // namespace mirvel
