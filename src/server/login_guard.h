// Failed password sign-ins and the locks they set, kept in the database so a
// restart forgets nothing. The rules, which a guessing stranger meets but the
// rightful user does not:
//   1. five failures in a row of one name from one client address lock that
//      name for that address for 15 minutes;
//   2. twenty failures of one name within 15 minutes, from anywhere, lock it
//      for every address it has not signed in from within 30 days, until 15
//      minutes pass without a failure;
//   3. one address may fail at most 30 times within 15 minutes, whatever the
//      names; the thirtieth failure locks it for every name for 15 minutes.
// Every lock runs 15 minutes from the failure that sets it.
// A name is what was typed, whether an account has it or not, so the answers
// never tell which names exist. An IPv6 address counts by its /64.
// Every function runs on the caller's write transaction; times are Unix
// seconds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace mirvel {

inline constexpr int64_t kLoginLockSeconds = 15 * 60;
inline constexpr int64_t kLoginPairFailures = 5;
inline constexpr int64_t kLoginAccountFailures = 20;
inline constexpr int64_t kLoginAddressFailures = 30;
inline constexpr int64_t kTrustedAddressSeconds = 30 * 24 * 3600;

// The address as the rules count it: IPv4 (also mapped into IPv6) as is, an
// IPv6 address as its /64 ("2001:db8:1:2::/64"); anything else unchanged.
std::string login_address_key(std::string_view remote_address);

// Which lock refuses an attempt, and for how long.
struct LoginRefusal {
    enum class Kind { none, pair, account, address };
    Kind kind = Kind::none;
    int64_t seconds = 0;  // left of the lock, at least 1 when refused
    explicit operator bool() const { return kind != Kind::none; }
};

// The lock that refuses an attempt of `name` from `address` now, the longest
// when several do. `user_id` is the live account of that name (0: none); its
// recent addresses pass the whole-account lock.
LoginRefusal login_refusal(sqlite3* conn, std::string_view name, std::string_view address, int64_t user_id,
                           int64_t now);

// What one failure did: the locks it set, and the one that now refuses the
// address it came from (answered like the refusal of the next attempt).
struct LoginFailureOutcome {
    bool pair_locked = false;     // it was the fifth in a row (or one more after a lock)
    bool account_locked = false;  // it was the twentieth within the window
    LoginRefusal refusal;
};

// Records a wrong password (or a name without a usable account).
LoginFailureOutcome record_login_failure(sqlite3* conn, std::string_view name, std::string_view address,
                                         int64_t user_id, int64_t now);

// A correct password: the name's failures in a row from that address start
// over, and the address counts as the account's own for 30 days.
void record_login_success(sqlite3* conn, std::string_view name, std::string_view address, int64_t user_id,
                          int64_t now);

// Lifts every lock of the name and forgets its failures (a password reset).
void lift_login_locks(sqlite3* conn, std::string_view name);

} // namespace mirvel
