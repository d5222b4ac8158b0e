// Building blocks of sign-in that need no running server: token digests,
// the session cookie, the address a sign-in counts by and the start-up token rule.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "server/local_signin.h"
#include "server/login_guard.h"
#include "server/sessions.h"
#include "server/users.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;

TEST(HashToken, IsUnkeyedBlake2b256InLowerHex) {
    // Reference digests of BLAKE2b with a 32-byte digest length (RFC 7693).
    EXPECT_EQ(hash_token(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_EQ(hash_token("abc"), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// The header is cut at each ";" and a piece's name ends at its first "=". In "a=1;   sid=abc" the
// second piece loses its leading spaces, is named sid and yields abc. An absent cookie and an
// empty one both give "", so a caller cannot tell them apart.
TEST(CookieValue, ReadsTheFirstMatchingPiece) {
    struct Case {
        const char* header;  // nullptr: no Cookie header
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"sid=abc", "abc"},
        {"a=1;   sid=abc", "abc"},          // spaces before the name
        {"sid =abc", ""},                   // a space before "=" is part of the name
        {"sid; sid=x", "x"},                // a piece without "=" is skipped
        {"sid=first; sid=second", "first"}, // the first wins
        {"sid= abc ", " abc "},             // the value is kept as sent
        {"xsid=1; sidx=2", ""},             // exact names only
        {"sid=", ""},
        {"a=1;sid=a=b", "a=b"},             // "=" inside the value
        {"   =v; sid=ok", "ok"},            // a name of only spaces matches nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        httplib::Request req;
        if (c.header) req.headers.emplace("Cookie", c.header);
        EXPECT_EQ(cookie_value(req, "sid"), c.expected);
    }
}

// httplib keeps headers in a multimap, with equal names in insertion order, so "a=1" is the one
// that is read. The headers are not joined before the search.
TEST(CookieValue, OnlyTheFirstCookieHeaderCounts) {
    httplib::Request req;
    req.headers.emplace("Cookie", "a=1");
    req.headers.emplace("Cookie", "sid=late");
    EXPECT_EQ(cookie_value(req, "sid"), "");
}

// The result starts with "; " so that it can directly follow a name=value pair. Secure depends on
// the exact lower-case value https: HTTPS is treated like a plain request.
TEST(CookieAttributes, SecureOnlyBehindAnHttpsProxy) {
    httplib::Request plain;
    EXPECT_EQ(cookie_attributes(plain, 1800), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");
    httplib::Request proxied;
    proxied.headers.emplace("X-Forwarded-Proto", "https");
    EXPECT_EQ(cookie_attributes(proxied, 60), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=60; Secure");
    httplib::Request upper;
    upper.headers.emplace("X-Forwarded-Proto", "HTTPS");
    EXPECT_EQ(cookie_attributes(upper, 60), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=60");
}

// An IPv6 key keeps the first four groups, so 2001:db8:1:2::9 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd
// share one count while 2001:db8:1:3::9 has its own. An IPv4-mapped address gets the plain IPv4
// key, so both spellings count together. An address with a zone comes back unchanged.
TEST(LoginAddress, IPv6CountsByItsSlash64) {
    const struct {
        const char* remote;
        const char* key;
    } cases[] = {
        {"127.0.0.5", "127.0.0.5"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::1", "::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(login_address_key(c.remote), c.key) << c.remote;
}

// The current time is an argument, so the test moves it by arithmetic and need not sleep. The
// deadline is inclusive: 600 s after now is accepted, 601 s is not.
TEST(BootstrapToken, GoodOnceWithinItsDeadline) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + 600s;
    const std::string token(64, 'a');
    EXPECT_TRUE(bootstrap_token_accepts(false, token, token, deadline, now));
    EXPECT_TRUE(bootstrap_token_accepts(false, token, token, deadline, deadline)) << "at the deadline itself";
    EXPECT_FALSE(bootstrap_token_accepts(false, token, token, deadline, deadline + 1s)) << "601 s after";
    EXPECT_FALSE(bootstrap_token_accepts(true, token, token, deadline, now)) << "already consumed";
    // Two empty tokens are equal and still refused, so equality alone is not enough.
    EXPECT_FALSE(bootstrap_token_accepts(false, "", "", deadline, now)) << "empty";
    EXPECT_FALSE(bootstrap_token_accepts(false, std::string(64, 'A'), token, deadline, now)) << "case differs";
    EXPECT_FALSE(bootstrap_token_accepts(false, std::string(63, 'a') + "b", token, deadline, now));
}

struct PasswordCase {
    std::string password;
    bool acceptable;
};

// The bounds are 8 and 128 characters, both included. A limit counted in bytes would accept 口令口
// with its 9 bytes; the next entry has 8 characters in 24 bytes and passes.
TEST(Passwords, LengthCountsCharactersNotBytes) {
    const PasswordCase cases[] = {
        {std::string(7, 'x'), false}, {std::string(8, 'x'), true},    {std::string(128, 'x'), true},
        {std::string(129, 'x'), false}, {"口令口", false},             // 9 bytes, 3 characters
        {"口令口令口令口令", true}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(password_acceptable(c.password), c.acceptable) << c.password;
}

TEST(Passwords, HashIsArgon2idAndVerifies) {
    const std::string hash = hash_password("correct horse");
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=3,p=1$", 0), 0u) << hash;
    EXPECT_TRUE(verify_password(hash, "correct horse"));
    EXPECT_FALSE(verify_password(hash, "correct horsE"));
    EXPECT_FALSE(verify_password("", "anything"));
    EXPECT_FALSE(verify_password("not-a-hash", "anything"));
    // Equal passwords give different strings, so a password has to be checked with verify_password
    // and not by comparing two hashes.
    EXPECT_NE(hash_password("correct horse"), hash) << "a fresh salt every time";
}

} // namespace
} // namespace mirvel
