// Per-thread request context and the audit log core. Audit rows are written
// inside the caller's own transaction, so a change and its audit row commit
// or roll back together. The log is append-only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace mirvel {

class Db;

struct RequestContext {
    std::string username = "system";  // empty in a request without a session
    std::string role = "admin";       // empty in a request without a session
    std::string request_id;           // 16 hex digits, made by the gate per request
    std::string csrf;                 // the session's CSRF token
    int64_t user_id = 0;
    bool must_change_password = false;
    std::string client_ip;
    std::string audit_request_id;     // request id a submitted document carried
};

RequestContext& current_context();
std::string current_user();

struct AuditStamp {
    std::string at;
    std::string user;  // "system" when the context names nobody
};
AuditStamp audit_stamp();

struct AuditRow {
    int64_t id = 0;
    std::string at, actor, action, entity;
    int64_t entity_id = 0;
    std::string entity_no, detail, client_ip, request_id;
};

struct AuditFilter {
    std::string date_from, date_to;  // YYYY-MM-DD, empty: unbounded
    std::string entity;
    int64_t entity_id = 0;           // <= 0: any
    std::string actor, client_ip, request_id;
    int32_t page = 1;
    int32_t page_size = 50;
};

struct AuditPage {
    std::vector<AuditRow> rows;
    int64_t total = 0;
    int32_t page = 1;
    int32_t page_size = 50;
};

// Text fit for the audit log: invalid UTF-8 becomes U+FFFD, control
// characters a space; when `max_bytes` > 0 and the text is longer, it is cut
// at a character boundary to at most that many bytes and "…" is appended.
// The writers below clean every text they store this way.
std::string clean_audit_text(std::string_view text, size_t max_bytes = 0);

void audit_write(sqlite3* conn, std::string_view action, std::string_view entity, int64_t entity_id,
                 std::string_view entity_no, std::string_view detail);
void audit_write_as(sqlite3* conn, std::string_view actor, std::string_view action, std::string_view entity,
                    int64_t entity_id, std::string_view entity_no, std::string_view detail);
std::vector<AuditRow> audit_recent(const Db& db, int limit);
AuditPage audit_query(const Db& db, const AuditFilter& filter);
std::vector<AuditRow> audit_all(const Db& db, const AuditFilter& filter);

// An audit row as a statement holds it: the texts point into the statement
// and are valid only during the callback.
struct AuditRowView {
    int64_t id = 0;
    std::string_view at, actor, action, entity;
    int64_t entity_id = 0;
    std::string_view entity_no, detail, client_ip, request_id;
};
// For streamed exports, inside the caller's read transaction on `conn`: the
// number of rows the filter selects, and each of them newest first.
int64_t audit_count(sqlite3* conn, const AuditFilter& filter);
void audit_scan(sqlite3* conn, const AuditFilter& filter, const std::function<void(const AuditRowView&)>& each);

} // namespace mirvel
