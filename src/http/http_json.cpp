/*
 * Turns handler results and exceptions into JSON answers. A request first meets the permission
 * check of guard or guard_upload, then its handler, which reads the body with json_body and
 * answers through json_ok. An exception that reaches json_from_exception_ptr is logged and passed
 * to a json_from_exception overload, which chooses status and envelope. Successes and error
 * envelopes alike end in write_json, so status, content type and cache header are set in one
 * place; the exception is the bare 500 left when even the envelope cannot be built.
 */
#include "http/http_json.h"

#include "core/context.h"
#include "core/log.h"
#include "http/roles.h"

namespace mirvel {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing: "DB" does not start with "DB_".
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Mistakes in a request's JSON members that surface as the JSON library's
// errors when a handler reads them (wrong type, missing member).
bool is_json_member_error(const std::exception& e) {
    // These are sibling classes in the library, so each needs its own cast. Its parse_error is not
    // among them because json_body already turns that into an AppError.
    return dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr ||
           dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr ||
           dynamic_cast<const nlohmann::json::invalid_iterator*>(&e) != nullptr;
}

void write_json(httplib::Response& res, int status, const nlohmann::json& value) {
    res.status = status;
    res.set_content(json_text(value), kJsonType);
    res.set_header("Cache-Control", "no-store");
}

} // namespace

Handler guard(std::string permission, Handler handler) {
    // The closure owns both the permission and the handler, since it outlives this call and serves
    // every later request to the route. The role is looked up per request, not at registration.
    return [permission = std::move(permission), handler = std::move(handler)](const httplib::Request& req,
                                                                               httplib::Response& res) {
        if (!role_has_permission(current_context().role, permission)) {
            json_error(res, 403, "FORBIDDEN", "没有权限执行该操作: " + permission);
            return;
        }
        handler(req, res);
    };
}

UploadHandler guard_upload(std::string permission, UploadHandler handler) {
    return [permission = std::move(permission), handler = std::move(handler)](
               const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
        // Same check as in guard; the content reader is handed on only past this point.
        if (!role_has_permission(current_context().role, permission)) {
            json_error(res, 403, "FORBIDDEN", "没有权限执行该操作: " + permission);
            return;
        }
        handler(req, res, body);
    };
}

nlohmann::json json_body(const httplib::Request& req) {
    // The parser would reject an empty text. As {} it passes require_object and the record keeps
    // its defaults, so a warehouse POST without a body fails later in validate on the empty code,
    // not as malformed JSON.
    if (req.body.empty()) return nlohmann::json::object();
    try {
        // No callback, exceptions on, comments in the text refused. The catch takes the library's
        // base class because a number such as 1e999 raises out_of_range, not parse_error.
        return nlohmann::json::parse(req.body, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        throw AppError("BAD_REQUEST", "请求体不是合法 JSON");
    }
}

std::string json_text(const nlohmann::json& value) {
    // Under the library's default strict handler, bad UTF-8 in stored data would throw a
    // type_error here, and is_json_member_error would then blame the client's request with a 400.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void json_ok(httplib::Response& res, const nlohmann::json& value) { write_json(res, 200, value); }

void json_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    write_json(res, status, nlohmann::json{{"code", code}, {"message", message}});
}

void json_status_error(httplib::Response& res, int status) {
    struct Known {
        int status;
        const char* code;
        const char* message;
    };
    static constexpr Known kKnown[] = {
        {400, "BAD_REQUEST", "请求格式不正确"},
        {404, "NOT_FOUND", "请求的地址不存在"},
        {405, "METHOD_NOT_ALLOWED", "不支持该请求方法"},
        {408, "REQUEST_TIMEOUT", "请求超时"},
        {411, "LENGTH_REQUIRED", "请求缺少 Content-Length"},
        {413, "PAYLOAD_TOO_LARGE", "请求体过大"},
        {414, "URI_TOO_LONG", "请求地址过长"},
        {416, "RANGE_NOT_SATISFIABLE", "请求的范围无效"},
        {431, "HEADER_TOO_LARGE", "请求头过大"},
        {500, "INTERNAL", "服务器内部错误"},
        {501, "NOT_IMPLEMENTED", "不支持请求使用的传输编码"},
        {503, "SERVICE_UNAVAILABLE", "服务暂不可用，请稍后重试"},
    };
    for (const Known& k : kKnown) {
        if (k.status == status) return json_error(res, status, k.code, k.message);
    }
    // A status outside the table still gets a well-formed envelope: 418 answers code HTTP_ERROR
    // with "HTTP 418" in the message.
    json_error(res, status, "HTTP_ERROR", "请求未能完成（HTTP " + std::to_string(status) + "）");
}

// The fallback is 400, which is how INVALID_INPUT from validate is answered. A new code that is
// not the client's fault therefore needs its own line here.
int status_for_code(std::string_view code) {
    if (code == "NOT_FOUND") return 404;
    if (code == "FORBIDDEN") return 403;
    if (code == "ACCOUNT_LOCKED") return 429;
    if (starts_with(code, "DUPLICATE")) return 409;
    if (code == "VERSION_CONFLICT") return 409;
    if (code == "BIND_FAILED" || code == "INTERNAL") return 500;
    if (code == "DISK_FULL") return 507;
    if (code == kServerBusyCode) return 503;
    return 400;
}

void json_from_exception(httplib::Response& res, const AppError& error) {
    // Must come before status_for_code, which has no entry for these codes: it would answer 400
    // and the database text would go out with it.
    if (starts_with(error.code(), "DB_")) {
        json_error(res, 500, "INTERNAL", "服务器内部错误：数据库操作失败");
        return;
    }
    json_error(res, status_for_code(error.code()), error.code(), error.what());
}

void json_from_exception(httplib::Response& res, const std::exception& error) {
    // Overloads are chosen by static type, so an AppError caught as std::exception arrives here.
    // The cast sends it to the AppError overload, whose stricter rules for DB_ codes would
    // otherwise be skipped.
    if (const auto* app = dynamic_cast<const AppError*>(&error)) {
        json_from_exception(res, *app);
        return;
    }
    if (is_json_member_error(error)) {
        // The handlers read members through typed readers that name them;
        // should one slip through, the library's own text stays in the log.
        json_error(res, 400, "BAD_REQUEST", "请求体字段类型不正确");
        return;
    }
    json_error(res, 500, "INTERNAL", std::string("服务器内部错误: ") + error.what());
}

// Being noexcept, anything escaping would end the process, hence the two layers: the inner try
// sorts the exception by type, the outer one catches failures of logging or of building the
// answer. `error` must not be null.
void json_from_exception_ptr(httplib::Response& res, std::exception_ptr error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const AppError& e) {
            // Logged here because json_from_exception replaces this text with a generic one.
            if (starts_with(e.code(), "DB_")) log_message(LogLevel::ERROR, "数据库错误 " + e.code() + ": " + e.what());
            if (e.code() == "DISK_FULL") log_message(LogLevel::ERROR, "写入因磁盘空间不足失败");
            json_from_exception(res, e);
        } catch (const std::exception& e) {
            // A wrong member type is the client's mistake and only a warning; other exceptions
            // point to the server.
            log_message(is_json_member_error(e) ? LogLevel::WARN : LogLevel::ERROR,
                        std::string("请求处理异常: ") + e.what());
            json_from_exception(res, e);
        } catch (...) {
            log_message(LogLevel::ERROR, "请求处理异常: 未知异常");
            json_error(res, 500, "INTERNAL", "服务器内部错误");
        }
    } catch (...) {
        // Even building the envelope failed (out of memory): a bare 500.
        try {
            // Neither step needs new memory, and clearing drops whatever body was set before the
            // failure.
            res.status = 500;
            res.body.clear();
        } catch (...) {
        }
    }
}

httplib::ContentProviderWithoutLength safe_chunked_provider(httplib::ContentProviderWithoutLength provider) {
    // The wrapper owns the provider, because the server calls it after the handler has returned,
    // possibly many times.
    return [provider = std::move(provider)](size_t offset, httplib::DataSink& sink) -> bool {
        try {
            return provider(offset, sink);
        } catch (const std::exception& e) {
            // Logging builds strings and can itself throw, so it has its own try; a lost log line
            // must not keep the transfer from being aborted.
            try { log_message(LogLevel::ERROR, std::string("下载内容生成失败: ") + e.what()); } catch (...) {}
        } catch (...) {
            try { log_message(LogLevel::ERROR, "下载内容生成失败: 未知异常"); } catch (...) {}
        }
        return false;  // aborts the transfer
    };
}

httplib::ContentProvider safe_sized_provider(httplib::ContentProvider provider) {
    return [provider = std::move(provider)](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
        try {
            return provider(offset, length, sink);
        } catch (const std::exception& e) {
            try { log_message(LogLevel::ERROR, std::string("下载内容生成失败: ") + e.what()); } catch (...) {}
        } catch (...) {
            try { log_message(LogLevel::ERROR, "下载内容生成失败: 未知异常"); } catch (...) {}
        }
        // The announced length has already been sent, so stopping early leaves the client short of
        // it and the download is seen to fail.
        return false;
    };
}

} // namespace mirvel
