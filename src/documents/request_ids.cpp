/*
 * Finds which earlier write used a request id and words the refusal when the id is asked to do
 * something else. find_request_use tries documents first and settlements only if no document
 * matched. Its result lets a caller answer a resend from the stored row or pass the same result to
 * refuse_request_reuse. check_new_request_id comes after a lookup that found nothing.
 */
#include "documents/request_ids.h"

#include "core/db.h"
#include "core/error.h"
#include "core/text_rules.h"

namespace mirvel {

RequestUse find_request_use(sqlite3* conn, std::string_view request_id) {
    RequestUse use;
    // Without this, writes sent with no id would be looked up by an empty one; here they count as
    // unrelated.
    if (request_id.empty()) return use;
    // The second term of each WHERE lets SQLite use the partial unique index.
    {
        auto s = Db::cached(conn,
                            "SELECT id, doc_no, version, doc_type, status FROM doc_header "
                            "WHERE request_id = ? AND request_id <> '';");
        s->bind(1, request_id);
        if (s->step()) {
            use.kind = RequestUse::Kind::document;
            use.id = s->i64(0);
            use.number = s->text(1);
            use.version = s->i64(2);
            use.doc_type = s->text(3);
            use.status = s->text(4);
        }
    }
    if (use.found()) {
        // Only a conversion writes source order lines onto a document.
        auto s = Db::cached(conn,
                            "SELECT o.doc_id FROM doc_line l JOIN doc_line o ON o.id = l.source_order_line_id "
                            "WHERE l.doc_id = ? AND l.source_order_line_id <> 0 LIMIT 1;");
        s->bind(1, use.id);
        // No row leaves source_order_id at 0, which refuse_request_reuse words as a plain
        // document.
        if (s->step()) use.source_order_id = s->i64(0);
        return use;
    }
    auto s = Db::cached(conn,
                        "SELECT id, settle_no, direction FROM settlement WHERE request_id = ? AND request_id <> '';");
    s->bind(1, request_id);
    if (s->step()) {
        use.kind = RequestUse::Kind::settlement;
        use.id = s->i64(0);
        use.number = s->text(1);
        use.direction = static_cast<int>(s->i64(2));
    }
    return use;
}

// Call only with a use that was found: whatever is not a settlement is worded as a document.
void refuse_request_reuse(const RequestUse& use) {
    if (use.kind == RequestUse::Kind::settlement) {
        throw AppError("DUPLICATE_REQUEST",
                       "request_id 已用于收付款单 " + use.number + "，不能用于另一种操作");
    }
    const std::string how = use.source_order_id != 0 ? "，由订单下推生成" : "";
    throw AppError("DUPLICATE_REQUEST", "request_id 已用于单据 " + use.number + "（" + use.doc_type + "，" +
                                            use.status + how + "），不能用于另一种单据或保存方式");
}

void check_new_request_id(std::string_view request_id) { check_text(request_id, "request_id", TextRule::request_id); }

} // namespace mirvel
