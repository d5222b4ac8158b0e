#include "core/context.h"

#include "core/db.h"

namespace mirvel {

namespace {
thread_local RequestContext t_context;
} // namespace

RequestContext& current_context() { return t_context; }
std::string current_user() { return t_context.username; }

AuditStamp audit_stamp() {
    std::string user = t_context.username.empty() ? "system" : t_context.username;
    return {now_text(), user};
}

void audit_write(sqlite3* conn, std::string_view action, std::string_view entity, int64_t entity_id,
                 std::string_view entity_no, std::string_view detail) {
    audit_write_as(conn, current_user(), action, entity, entity_id, entity_no, detail);
}

void audit_write_as(sqlite3* conn, std::string_view actor, std::string_view action, std::string_view entity,
                    int64_t entity_id, std::string_view entity_no, std::string_view detail) {
    const RequestContext& ctx = t_context;
    Stmt s(conn,
           "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, "
           "request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    s.bind(1, now_text()).bind(2, actor).bind(3, action).bind(4, entity).bind(5, entity_id);
    s.bind(6, entity_no).bind(7, detail).bind(8, ctx.client_ip).bind(9, ctx.audit_request_id);
    s.run();
}

} // namespace mirvel
