/*
 * Holds each thread's request context and writes, pages and streams the rows of audit_log. The
 * writers insert on the connection they are handed, taking client address and request id from the
 * calling thread's context. The filtered readers share one WHERE builder, so a count and the rows
 * beside it select alike, and the row readers index one common column list by position. Paged and
 * whole-list reads borrow a connection through Db::read; counting and scanning stay on the
 * caller's connection.
 */
#include "core/context.h"

#include <algorithm>

#include "core/db.h"
#include "core/sql_where.h"

namespace mirvel {

namespace {

// A thread that nobody has set up acts as "system" with role "admin", the member defaults. Db's
// grouped writes swap the caller's context in here while they run its callback on another thread,
// so the audit row still names the caller.
thread_local RequestContext t_context;

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0
// when the bytes there do not form one (overlong, surrogate, beyond U+10FFFF,
// truncated).
size_t utf8_sequence(std::string_view text, size_t i, char32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len = 0;
    char32_t min = 0;
    // C0 and C1 could begin only overlong forms and 80 to BF are continuation bytes, so none of
    // them is taken as a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to text[i + len - 1].
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte ranges still admit E0 80 80 (overlong), ED A0 80 (U+D800) and F4 90 80 80
    // (U+110000); these tests refuse them.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Takes a code point, not a byte: C2 85 is the control U+0085, while 0x85 inside a longer
// character is not one.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

SqlWhere build_where(const AuditFilter& f) {
    // The constant condition lets every optional one begin with AND, whichever comes first.
    SqlWhere w(" FROM audit_log WHERE 1 = 1");
    // Times are stored as "YYYY-MM-DD HH:MM:SS", whose text order is time order, so both days are
    // included in full.
    if (!f.date_from.empty()) w.add(" AND at >= ?", {f.date_from + " 00:00:00"});
    if (!f.date_to.empty()) w.add(" AND at <= ?", {f.date_to + " 23:59:59"});
    if (!f.entity.empty()) w.add(" AND entity = ?", {f.entity});
    if (f.entity_id > 0) w.add(" AND entity_id = ?", {f.entity_id});
    if (!f.actor.empty()) w.add(" AND actor = ?", {f.actor});
    if (!f.client_ip.empty()) w.add(" AND client_ip = ?", {f.client_ip});
    if (!f.request_id.empty()) w.add(" AND request_id = ?", {f.request_id});
    return w;
}

// read_audit_row and audit_scan read these columns by index, 0 to 9; a change of order here must
// be made in both.
constexpr const char* kSelectColumns =
    "SELECT id, at, actor, action, entity, entity_id, entity_no, detail, client_ip, request_id";

AuditRow read_audit_row(const Stmt& s) {
    AuditRow r;
    r.id = s.i64(0);
    r.at = s.text(1);
    r.actor = s.text(2);
    r.action = s.text(3);
    r.entity = s.text(4);
    r.entity_id = s.i64(5);
    r.entity_no = s.text(6);
    r.detail = s.text(7);
    r.client_ip = s.text(8);
    r.request_id = s.text(9);
    return r;
}

} // namespace

RequestContext& current_context() { return t_context; }
std::string current_user() { return t_context.username; }

AuditStamp audit_stamp() {
    // An empty name, as in a request without a session, is stamped "system"; current_user()
    // returns it empty.
    std::string user = t_context.username.empty() ? "system" : t_context.username;
    return {now_text(), user};
}

std::string clean_audit_text(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
            i += 1;
        } else if (is_control(cp)) {
            out += ' ';
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    // The limit applies to the cleaned text, which can be longer than the input, since one invalid
    // byte becomes three.
    if (max_bytes == 0 || out.size() <= max_bytes) return out;
    // The cleaned text is valid UTF-8: step back over continuation bytes to
    // the start of the character that would be split.
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // With a limit of 4, two three-byte characters are cut at 3, not inside the second one. The
    // ellipsis comes on top of the limit, so the result here has 6 bytes.
    out.resize(cut);
    out += "\xE2\x80\xA6";  // …
    return out;
}

void audit_write(sqlite3* conn, std::string_view action, std::string_view entity, int64_t entity_id,
                 std::string_view entity_no, std::string_view detail) {
    audit_write_as(conn, current_user(), action, entity, entity_id, entity_no, detail);
}

void audit_write_as(sqlite3* conn, std::string_view actor, std::string_view action, std::string_view entity,
                    int64_t entity_id, std::string_view entity_no, std::string_view detail) {
    // Only the actor can be given by the caller; address and request id come from the context even
    // then.
    const RequestContext& ctx = t_context;
    // Inside a Db write the prepared statement is kept and reused, so a posting with many audit
    // rows compiles it once.
    CachedStmt handle = Db::cached(conn,
           "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, "
           "request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, now_text()).bind(2, clean_audit_text(actor)).bind(3, clean_audit_text(action));
    s.bind(4, clean_audit_text(entity)).bind(5, entity_id).bind(6, clean_audit_text(entity_no));
    s.bind(7, clean_audit_text(detail)).bind(8, clean_audit_text(ctx.client_ip));
    // Stores the id that the submitted document carried, not the context's own request_id.
    s.bind(9, clean_audit_text(ctx.audit_request_id));
    s.run();
}

std::vector<AuditRow> audit_recent(const Db& db, int limit) {
    std::vector<AuditRow> rows;
    db.read([&](sqlite3* conn) {
        Stmt s(conn, std::string(kSelectColumns) + " FROM audit_log ORDER BY id DESC LIMIT ?;");
        // SQLite takes a negative LIMIT as no limit; 0 gives no rows.
        s.bind(1, static_cast<int64_t>(limit));
        while (s.step()) rows.push_back(read_audit_row(s));
    });
    return rows;
}

AuditPage audit_query(const Db& db, const AuditFilter& filter) {
    AuditPage page;
    page.page = filter.page >= 2 ? filter.page : 1;
    // A size below 1 becomes 50 and one above 200 becomes 200; the page returned carries the
    // values actually used.
    page.page_size = filter.page_size < 1 ? 50 : std::min<int32_t>(filter.page_size, 200);
    const SqlWhere where = build_where(filter);
    // Count and rows are read in one transaction, so the total fits the rows even while others
    // write. A page past the end has no rows but still the full total.
    db.read([&](sqlite3* conn) {
        Stmt count(conn, "SELECT COUNT(*)" + where.sql() + ";");
        where.bind_to(count);
        page.total = count.step() ? count.i64(0) : 0;

        Stmt s(conn, std::string(kSelectColumns) + where.sql() + " ORDER BY id DESC LIMIT ? OFFSET ?;");
        // LIMIT and OFFSET follow the filter's own parameters: with two conditions set they are
        // numbers 3 and 4.
        const int64_t next = where.bind_to(s);
        s.bind(next, static_cast<int64_t>(page.page_size));
        // Page 3 of 50 skips 100 rows. The product is formed in 64 bits because a large page
        // number would overflow 32.
        s.bind(next + 1, static_cast<int64_t>(page.page_size) * (static_cast<int64_t>(page.page) - 1));
        while (s.step()) page.rows.push_back(read_audit_row(s));
    });
    return page;
}

// Ignores the filter's page fields and holds every selected row in memory; audit_scan passes them
// on one at a time.
std::vector<AuditRow> audit_all(const Db& db, const AuditFilter& filter) {
    const SqlWhere where = build_where(filter);
    std::vector<AuditRow> rows;
    db.read([&](sqlite3* conn) {
        Stmt s(conn, std::string(kSelectColumns) + where.sql() + " ORDER BY id DESC;");
        where.bind_to(s);
        while (s.step()) rows.push_back(read_audit_row(s));
    });
    return rows;
}

int64_t audit_count(sqlite3* conn, const AuditFilter& filter) {
    const SqlWhere where = build_where(filter);
    Stmt count(conn, "SELECT COUNT(*)" + where.sql() + ";");
    where.bind_to(count);
    return count.step() ? count.i64(0) : 0;
}

void audit_scan(sqlite3* conn, const AuditFilter& filter, const std::function<void(const AuditRowView&)>& each) {
    const SqlWhere where = build_where(filter);
    Stmt s(conn, std::string(kSelectColumns) + where.sql() + " ORDER BY id DESC;");
    where.bind_to(s);
    // One view is refilled for each row, so a callback that keeps a text must copy it. An
    // exception from the callback ends the scan.
    AuditRowView r;
    while (s.step()) {
        r.id = s.i64(0);
        r.at = s.view(1);
        r.actor = s.view(2);
        r.action = s.view(3);
        r.entity = s.view(4);
        r.entity_id = s.i64(5);
        r.entity_no = s.view(6);
        r.detail = s.view(7);
        r.client_ip = s.view(8);
        r.request_id = s.view(9);
        each(r);
    }
}

} // namespace mirvel
