// The server's own sign-in routes: current user, start-up token exchange,
// local password, remembered local sign-in, password sign-in, password
// change and sign-out. None is guarded by a permission except the local
// settings; the request gate has checked session and CSRF where they apply.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <mutex>

#include "core/context.h"
#include "core/db.h"
#include "core/settings.h"
#include "http/http_json.h"
#include "http/json_input.h"
#include "http/roles.h"
#include "server/auth_state.h"
#include "server/http_server.h"
#include "server/local_signin.h"
#include "server/users.h"

namespace mirvel {

namespace {

using nlohmann::json;

constexpr const char* kAdminDisabled = "内置管理员已停用";
constexpr const char* kPasswordAlreadySet = "本机口令已设置；如需重置，请在数据目录上执行 --set-password";
constexpr const char* kLocalPasswordOnly = "仅单机版支持本机口令";
constexpr const char* kLocalRememberOnly = "仅单机版支持本机免输";

bool local_mode(const HttpServer& server) { return server.info().mode == "local"; }

// Member lookups with defaults. A body that is not an object, or a member of
// another JSON type, is refused naming it ("字段 username 应为字符串").
std::string text_member(const json& body, const char* name) {
    // A body without the member leaves this empty, so callers see a missing text and an empty one
    // alike.
    std::string value;
    read_member(require_object(body), name, value);
    return value;
}
bool bool_member(const json& body, const char* name, bool fallback) {
    bool value = fallback;
    read_member(require_object(body), name, value);
    return value;
}

// The media type of the body, without parameters, in lower case.
std::string media_type(const httplib::Request& req) {
    // " Application/JSON ; charset=utf-8" comes out as "application/json". Without a semicolon,
    // find gives npos and substr keeps the whole value.
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    const size_t b = type.find_first_not_of(" \t");
    const size_t e = type.find_last_not_of(" \t");
    // An empty or blank type has no first character to keep; substr with npos as its start would
    // throw.
    type = b == std::string::npos ? std::string() : type.substr(b, e - b + 1);
    // tolower is defined only for unsigned char values and EOF, so a byte above 127 must not reach
    // it as a negative char.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

// Every lock-out of a sign-in, of an account or of a name without one, is
// answered alike: 429 "ACCOUNT_LOCKED" with the minutes left and Retry-After.
void answer_lock_out(httplib::Response& res, int64_t minutes) {
    // Retry-After counts seconds while the message counts minutes: a lock of 15 minutes gives 900.
    res.set_header("Retry-After", std::to_string(minutes * 60));
    json_error(res, 429, "ACCOUNT_LOCKED", "账号已锁定，请 " + std::to_string(minutes) + " 分钟后再试");
}

// Hands a new session to the browser: the sid cookie for the idle window.
CreatedSession hand_out_session(HttpServer& server, const httplib::Request& req, httplib::Response& res,
                                int64_t user_id) {
    // The policy is read at each sign-in, and one idle_minutes value goes to both the stored
    // session and the cookie, so the two start with the same lifetime.
    const SessionPolicy policy = server.services().setting.session_policy();
    CreatedSession created = server.auth->sessions.create(user_id, policy.idle_minutes);
    set_session_cookie(req, res, created.token, policy.idle_minutes);
    return created;
}

// The CSRF token travels in the body for the page to read, while the session token goes out only
// through the cookie set by hand_out_session.
json signed_in_answer(const UserRow& user, const CreatedSession& session) {
    return json{{"ok", true},
                {"user", user.username},
                {"role", user.role},
                {"csrf", session.csrf},
                {"must_change_password", user.must_change_password}};
}

// The built-in administrator, found by its id whatever its name.
UserRow builtin_admin(HttpServer& server) { return server.services().user.get(kBuiltinAdminId); }

// Takes the administrator as an argument and names it as the actor, because the session was made
// during this very request and the request context is not consulted. `detail` records which way of
// signing in was used.
void audit_local_login(HttpServer& server, const UserRow& admin, const char* detail) {
    server.services().db.write([&](sqlite3* conn) {
        audit_write_as(conn, admin.username, "login", "auth", admin.id, admin.username, detail);
    });
}

// Answers from the request context alone, without a database read of its own; the permissions are
// worked out from the role on each call.
void me(HttpServer&, const httplib::Request&, httplib::Response& res) {
    const RequestContext& ctx = current_context();
    json_ok(res, json{{"user", ctx.username},
                      {"role", ctx.role},
                      {"csrf", ctx.csrf},
                      {"permissions", role_permissions(ctx.role)},
                      {"must_change_password", ctx.must_change_password}});
}

// Trades the start-up token for an administrator's session. The token is tested only after the
// mode and password checks, so a request refused by those leaves it usable.
void bootstrap_session(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", "网络版请使用用户名与口令登录");
    if (server.local_password_required()) {
        return json_error(res, 403, "LOCAL_PASSWORD_REQUIRED", "已设置本机口令，请先输入口令");
    }
    const std::string token = text_member(json_body(req), "token");
    // Success here uses the token up. The steps after it cannot give it back, so a disabled
    // administrator still costs the token.
    if (!server.consume_bootstrap_token(token)) {
        return json_error(res, 401, "UNAUTHORIZED", "访问凭据无效或已过期");
    }
    const UserRow admin = builtin_admin(server);
    if (!admin.active) return json_error(res, 403, "USER_DISABLED", kAdminDisabled);
    const CreatedSession session = hand_out_session(server, req, res, admin.id);
    audit_local_login(server, admin, "单机令牌");
    json_ok(res, signed_in_answer(admin, session));
}

// Sets a first password only: once the administrator has one, the answer is 409 and the stored
// password stays as it is.
void set_local_password(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", kLocalPasswordOnly);
    const std::string password = text_member(json_body(req), "password");
    UserService& users = server.services().user;
    const UserRow admin = builtin_admin(server);
    if (!admin.active) return json_error(res, 403, "USER_DISABLED", kAdminDisabled);
    if (users.has_password(admin.id)) return json_error(res, 409, "LOCAL_PASSWORD_ALREADY_SET", kPasswordAlreadySet);
    users.set_password(admin.id, password, false);
    // Saved after the password, so that an exception from set_password leaves the recorded choice
    // untouched and the gate is not switched on without a password behind it.
    server.save_local_password_choice(true);
    json_ok(res, json{{"ok", true}});
}

// Records that no local password is wanted. This is refused once a password exists, so the choice
// cannot switch the gate off behind a password already set.
void skip_local_password(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", kLocalPasswordOnly);
    const UserRow admin = builtin_admin(server);
    if (server.services().user.has_password(admin.id)) {
        return json_error(res, 409, "LOCAL_PASSWORD_ALREADY_SET", kPasswordAlreadySet);
    }
    server.save_local_password_choice(false);
    json_ok(res, json{{"ok", true}});
}

// Signs the administrator in with a remembered token instead of the password. That makes sense
// only while the password gate is on; with the gate off the answer carries the same error code as
// a bad token, so a client can handle both alike.
void remembered_signin(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", kLocalRememberOnly);
    if (!server.local_password_required()) {
        return json_error(res, 401, "REMEMBER_TOKEN_INVALID", "本机口令门禁未启用");
    }
    const std::string token = text_member(json_body(req), "token");
    std::string message;
    // The validator fills `message` with its reason, which goes to the client as it stands.
    if (!validate_local_remember_token(server.services().db, token, &message)) {
        return json_error(res, 401, "REMEMBER_TOKEN_INVALID", message);
    }
    const UserRow admin = builtin_admin(server);
    if (!admin.active) return json_error(res, 403, "USER_DISABLED", kAdminDisabled);
    const CreatedSession session = hand_out_session(server, req, res, admin.id);
    audit_local_login(server, admin, "本机免输");
    json_ok(res, signed_in_answer(admin, session));
}

// Reports the setting and the presence of a token separately, as the setting can be on while no
// token is stored, for instance after clear_remember.
void get_remember_setting(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", kLocalRememberOnly);
    json_ok(res, json{{"enabled", server.local_remember_enabled()},
                      {"has_token", has_local_remember_token(server.services().db)}});
}

// Saves the choice first, then brings the tokens in line with it: on issues a token, off clears
// those there are. A body without `enabled` counts as on.
void put_remember_setting(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", kLocalRememberOnly);
    const bool enabled = bool_member(json_body(req), "enabled", true);
    Db& db = server.services().db;
    save_local_remember_choice(db, enabled);
    const UserRow admin = builtin_admin(server);
    const std::string actor = current_context().username;
    if (enabled) {
        // The token text is handed over in this answer; get_remember_setting tells only whether
        // one exists, so the client has to keep it now.
        const IssuedRememberToken issued = issue_local_remember_token(db, admin.id, actor);
        return json_ok(res, json{{"ok", true},
                                 {"enabled", true},
                                 {"remember_token", issued.token},
                                 {"expires_at", issued.expires_at}});
    }
    clear_local_remember_tokens(db, admin.id, actor, "切换为每次都要输");
    json_ok(res, json{{"ok", true}, {"enabled", false}});
}

// Drops the stored tokens but leaves the remember setting alone, unlike switching it off in
// put_remember_setting.
void clear_remember(HttpServer& server, const httplib::Request&, httplib::Response& res) {
    if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", kLocalRememberOnly);
    const UserRow admin = builtin_admin(server);
    clear_local_remember_tokens(server.services().db, admin.id, current_context().username, "用户清除本机记忆");
    json_ok(res, json{{"ok", true}});
}

// Checks run from cheap to costly: media type, body, then credentials. A session is created only
// once the service has reported neither a lock nor bad credentials, and the optional remember
// token comes last, when the user is known.
void login(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    // Only a JSON request signs in: a form on another site (which a browser
    // sends as text/plain or form data without asking) cannot sign a
    // visitor's browser into an account of that site's choosing.
    if (media_type(req) != "application/json") {
        return json_error(res, 415, "UNSUPPORTED_MEDIA_TYPE", "登录请求须以 JSON 提交（Content-Type: application/json）");
    }
    const json body = json_body(req);
    std::string username = text_member(body, "username");
    const std::string password = text_member(body, "password");
    const bool remember = bool_member(body, "remember", false);
    // The local-password screen names no user: it signs in the built-in
    // administrator by id, so a renamed administrator still gets in and
    // another account called "admin" never does through it.
    if (bool_member(body, "local", false)) {
        if (!local_mode(server)) return json_error(res, 403, "FORBIDDEN", "网络版请使用用户名与口令登录");
        // Replaces whatever name the body carried. The password then goes through the same
        // check_sign_in as any other, locks included.
        username = builtin_admin(server).username;
    }
    // Known and unknown names, enabled or not, meet the same locks and get
    // the same answers (the service keeps both).
    const SignInResult result = server.services().user.check_sign_in(username, password, req.remote_addr);
    // The lock is answered before the credentials, with its own status and waiting time. A new
    // Outcome value would fall through to the session below unless it gets a branch here.
    if (result.outcome == SignInResult::Outcome::locked) return answer_lock_out(res, result.lock_minutes);
    if (result.outcome == SignInResult::Outcome::bad_credentials) {
        return json_error(res, 401, "INVALID_CREDENTIALS", "用户名或口令错误");
    }
    // A reference into `result`, which lives until the end of the function.
    const UserRow& user = result.user;

    server.auth->sessions.purge_expired();
    const CreatedSession session = hand_out_session(server, req, res, user.id);
    json answer = signed_in_answer(user, session);
    // A remember token needs all four conditions. When one is missing the wish is dropped without
    // an error and the sign-in still succeeds, so a client must look for remember_token in the
    // answer. The account is matched by id, so signing in under the administrator's name qualifies
    // as well as the local screen does.
    if (remember && local_mode(server) && user.id == kBuiltinAdminId && server.local_password_required()) {
        const IssuedRememberToken issued = issue_local_remember_token(server.services().db, user.id, user.username);
        answer["remember_token"] = issued.token;
        answer["remember_expires_at"] = issued.expires_at;
    }
    json_ok(res, answer);
}

// The account comes from the session's context, never from the body, so a caller can change only
// its own password.
void change_password(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    const json body = json_body(req);
    const std::string old_password = text_member(body, "old_password");
    const std::string new_password = text_member(body, "new_password");
    const int64_t user_id = current_context().user_id;
    server.services().user.change_password(user_id, old_password, new_password);
    // Reached only if change_password did not throw. The browser gets a new session and with it a
    // new CSRF token, which the page must take from this answer for its next requests.
    const CreatedSession session = hand_out_session(server, req, res, user_id);
    json_ok(res, json{{"ok", true}, {"csrf", session.csrf}, {"must_change_password", false}});
}

// Ends the session on both sides: the server forgets the token and the browser is told to drop its
// cookie.
void logout(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    server.auth->sessions.erase(cookie_value(req, "sid"));
    res.set_header("Set-Cookie", kClearSessionCookie);
    json_ok(res, json{{"ok", true}});
}

using RouteFn = void (*)(HttpServer&, const httplib::Request&, httplib::Response&);

// Adapts a handler to the library's signature. The server is captured by pointer and the handler
// as a plain function pointer, so the HttpServer must outlive the routes registered with it.
Handler bound(HttpServer& server, RouteFn fn) {
    HttpServer* s = &server;
    return [s, fn](const httplib::Request& req, httplib::Response& res) { fn(*s, req, res); };
}

} // namespace

// Reads the database from the server's services, so these must exist before the state is made.
std::unique_ptr<AuthState> make_auth_state(HttpServer& server) {
    return std::make_unique<AuthState>(server.services().db);
}

// Routes wrapped in guard need the named permission; the others are bare because they serve
// callers who have no session yet, or act only on the caller's own session and account.
void register_auth_routes(HttpServer& server, httplib::Server& library) {
    library.Get("/api/me", bound(server, me));
    library.Post("/api/session", bound(server, bootstrap_session));
    // Setting the administrator's password is user management: it needs an
    // administrator's session, not merely a local process.
    library.Post("/api/local/password", guard("user.write", bound(server, set_local_password)));
    // Going without a password is as much an administrator's decision as setting one, hence the
    // same permission.
    library.Post("/api/local/password/skip", guard("user.write", bound(server, skip_local_password)));
    // Left without a guard because this route is itself a way to sign in: the remembered token
    // takes the place of a session.
    library.Post("/api/local/remember", bound(server, remembered_signin));
    library.Get("/api/local/remember/setting", guard("setting.write", bound(server, get_remember_setting)));
    library.Put("/api/local/remember/setting", guard("setting.write", bound(server, put_remember_setting)));
    library.Post("/api/local/remember/clear", guard("setting.write", bound(server, clear_remember)));
    library.Post("/api/login", bound(server, login));
    library.Post("/api/password/change", bound(server, change_password));
    library.Post("/api/session/logout", bound(server, logout));
}

// Test and marking happen under one lock, since the library serves requests on several threads: of
// two requests bringing the same token at once, only one can pass. A refused token returns before
// the mark, so a wrong guess does not use up the real one. The deadline is compared on the steady
// clock, which changes to the system time do not move.
bool HttpServer::consume_bootstrap_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(startup_token_mutex_);
    if (!bootstrap_token_accepts(startup_token_consumed_, token, startup_token_, startup_token_deadline_,
                                 std::chrono::steady_clock::now())) {
        return false;
    }
    startup_token_consumed_ = true;
    return true;
}

// The mirvel:: prefix is needed in these wrappers: inside the class the member's name hides the
// free function of the same name, and the call would not compile without it. The mode is passed as
// a flag, so the free function need not know the server.
bool HttpServer::local_password_required() const {
    return mirvel::local_password_required(services().db, info().mode == "local");
}

bool HttpServer::local_password_prompt_pending() const {
    return mirvel::local_password_prompt_pending(services().db, info().mode == "local");
}

void HttpServer::save_local_password_choice(bool enabled) { mirvel::save_local_password_choice(services().db, enabled); }

bool HttpServer::local_remember_enabled() const { return mirvel::local_remember_enabled(services().db); }

} // namespace mirvel
