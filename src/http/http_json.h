// What every route module includes: the permission guard, the JSON body
// reader and the answer writers. Errors are mapped to HTTP statuses here
// once; handlers decode, call a service and encode, and let AppError travel
// to the server's exception hook.
#pragma once
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace mirvel {

using Handler = httplib::Server::Handler;
using UploadHandler = httplib::Server::HandlerWithContentReader;

// Runs `handler` only when the request's role holds `permission`; otherwise
// answers 403 "FORBIDDEN" "没有权限执行该操作: <permission>".
Handler guard(std::string permission, Handler handler);
// The same for a handler that reads the body itself: a role without the
// permission is answered before a byte of the body is read.
UploadHandler guard_upload(std::string permission, UploadHandler handler);

// The body as JSON of any type; an empty body is {}. Malformed JSON throws
// AppError "BAD_REQUEST" "请求体不是合法 JSON".
nlohmann::json json_body(const httplib::Request& req);

// Compact JSON, members in byte order, raw UTF-8; invalid UTF-8 in a text is
// replaced by U+FFFD rather than failing the answer.
std::string json_text(const nlohmann::json& value);

// 200 with the value. Content-Type "application/json; charset=utf-8",
// Cache-Control "no-store".
void json_ok(httplib::Response& res, const nlohmann::json& value);
// The envelope {"code","message"} with the given status and the same headers.
void json_error(httplib::Response& res, int status, const std::string& code, const std::string& message);
// The envelope for a status the server answers on its own, without a
// handler: a request that cannot be parsed (400), no such route (404), a
// method not served (405), a head or address too long (431, 414), ...
void json_status_error(httplib::Response& res, int status);

// HTTP status of an error code: NOT_FOUND 404, FORBIDDEN 403, ACCOUNT_LOCKED
// 429, DUPLICATE* and VERSION_CONFLICT 409, BIND_FAILED and INTERNAL 500,
// DISK_FULL 507, SERVER_BUSY 503, anything else 400.
int status_for_code(std::string_view code);

// An answer of more than 1 MiB that found no free slot of its client address
// in time (server/connections.h): refused before its first byte.
inline constexpr const char* kServerBusyCode = "SERVER_BUSY";
inline constexpr const char* kServerBusyMessage = "服务器繁忙，请稍后重试";

// Envelope for an AppError. Database failures (codes starting "DB_") answer
// 500 "INTERNAL" with a generic message: SQL and SQLite's text stay in the log.
void json_from_exception(httplib::Response& res, const AppError& error);
// Envelope for any other exception: JSON member type mistakes in a request
// answer 400 "BAD_REQUEST"; everything else 500 "INTERNAL".
void json_from_exception(httplib::Response& res, const std::exception& error);
// Answers for whatever exception `error` holds, never throwing itself; logs
// what the client is not told. Used by the exception hook and by providers.
void json_from_exception_ptr(httplib::Response& res, std::exception_ptr error) noexcept;

// cpp-httplib runs content providers outside any catch, so an exception
// there would end the process. Wrap every provider with one of these: an
// exception is logged and aborts the transfer (the client sees a broken
// download, never a truncated one that looks complete).
httplib::ContentProviderWithoutLength safe_chunked_provider(httplib::ContentProviderWithoutLength provider);
httplib::ContentProvider safe_sized_provider(httplib::ContentProvider provider);

} // namespace mirvel
