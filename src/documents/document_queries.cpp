// Reading documents: one with its lines and sums, the newest of a kind, and a
// filtered page with totals. Read-only, one Db::read each, so a page and its
// count come from the same state.
//
// The paged list builds its WHERE from the active filters only, every value
// bound, no function on a column, so each filter can use an index of
// doc_header that also carries status and amount: (doc_type, id, status,
// amount) walked newest first for no filter, a status or amount bounds,
// (doc_type, doc_date, status, amount) for dates. The page's ids then come
// from the index alone; the totals too, and without date, amount or keyword
// filters they are read from doc_list_total, which the writers of doc_header
// keep. A keyword whose three-character sequences (doc_header_search) leave
// a few documents is checked on those alone; any other is checked on every
// document of the kind in the index that holds the four texts, its matches
// counted and their ids sorted for the page, without reading a row.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "core/sql_where.h"
#include "documents/document_engine.h"
#include "documents/document_list.h"
#include "documents/valuation.h"

namespace mirvel {

namespace {

constexpr const char* kSummaryColumns =
    "SELECT h.id, h.doc_no, h.doc_date, w.name, h.customer, h.total_qty, h.total_amount_cents, h.status, "
    "h.order_status, h.created_at, COALESCE((SELECT SUM(converted_qty) FROM doc_line WHERE doc_id = h.id), 0), "
    "h.biz_category, h.salesperson_id, h.salesperson_name, h.version, h.remark, "
    "(SELECT name FROM warehouse WHERE id = h.target_warehouse_id) "
    "FROM doc_header h JOIN warehouse w ON w.id = h.warehouse_id";

DocSummary read_summary(const Stmt& s) {
    DocSummary r;
    r.id = s.i64(0);
    r.doc_no = s.text(1);
    r.doc_date = s.text(2);
    r.warehouse_name = s.text(3);
    r.customer = s.text(4);
    r.total_qty = s.i64(5);
    r.total_amount_cents = s.i64(6);
    r.status = s.text(7);
    r.order_status = s.text(8);
    r.created_at = s.text(9);
    r.converted_qty = s.i64(10);
    r.biz_category = s.text(11);
    r.salesperson_id = s.i64(12);
    r.salesperson_name = s.text(13);
    r.version = s.i64(14);
    r.remark = s.text(15);
    r.target_warehouse_name = s.text(16);
    return r;
}

// LIKE pattern matching `keyword` literally anywhere, with "\" as escape.
std::string contains_pattern(const std::string& keyword) {
    std::string out = "%";
    for (char c : keyword) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// The search expression that narrows a keyword to the documents holding
// each of its three-character sequences, every sequence quoted as one term;
// "" when the keyword has fewer than three characters or is not UTF-8 (the
// list then reads every document of the kind).
std::string trigram_match(const std::string& keyword) {
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < keyword.size();) {
        const auto c = static_cast<unsigned char>(keyword[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > keyword.size()) return "";
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(keyword[i + k]) & 0xC0) != 0x80) return "";
        }
        chars.push_back(std::string_view(keyword).substr(i, len));
        i += len;
    }
    if (chars.size() < 3) return "";
    std::vector<std::string> terms;
    for (size_t i = 0; i + 3 <= chars.size(); ++i) {
        std::string term = "\"";
        for (size_t k = i; k < i + 3; ++k) {
            for (char c : chars[k]) {
                if (c == '"') term += '"';
                term += c;
            }
        }
        term += '"';
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    }
    std::string out;
    for (const std::string& t : terms) {
        if (!out.empty()) out += " AND ";
        out += t;
    }
    return out;
}

// Whether the keyword's three-character sequences leave at most `limit`
// documents (of any kind) to check.
bool candidates_at_most(sqlite3* conn, const std::string& match, int64_t limit) {
    Stmt s(conn, "SELECT COUNT(*) FROM (SELECT 1 FROM doc_header_search WHERE doc_header_search MATCH ? LIMIT ?);");
    s.bind(1, match).bind(2, limit + 1);
    return s.step() && s.i64(0) <= limit;
}

// The stored status a list filter word stands for; "" for no filter.
std::string status_filter(const std::string& word) {
    if (word.empty() || word == "all") return "";
    if (word == "draft") return "DRAFT";
    if (word == "approved") return "APPROVED";
    if (word == "reversed") return "VOIDED";
    throw AppError("INVALID_INPUT", "未知单据状态筛选: " + word);
}

// The count and amount doc_list_total keeps for the kind (and status); false
// when the kept amount is no longer a whole number (SQLite turns an integer
// sum past 64 bits into a real): the caller then counts.
bool read_kept_total(sqlite3* conn, const std::string& kind, const std::string& status, DocListPage& page) {
    Stmt s(conn, status.empty()
                     ? "SELECT COALESCE(SUM(doc_count), 0), COALESCE(SUM(amount_cents), 0), "
                       "COALESCE(MIN(typeof(amount_cents) = 'integer'), 1) FROM doc_list_total WHERE doc_type = ?;"
                     : "SELECT COALESCE(SUM(doc_count), 0), COALESCE(SUM(amount_cents), 0), "
                       "COALESCE(MIN(typeof(amount_cents) = 'integer'), 1) FROM doc_list_total "
                       "WHERE doc_type = ? AND status = ?;");
    s.bind(1, kind);
    if (!status.empty()) s.bind(2, status);
    if (!s.step() || s.i64(2) == 0) return false;
    page.total_count = s.i64(0);
    page.total_amount_cents = s.i64(1);
    return true;
}

} // namespace

std::map<int64_t, LineItemText> DocumentEngine::line_items(const DocDetail& doc) const {
    std::map<int64_t, LineItemText> items;
    db_.read([&](sqlite3* conn) {
        for (const DocLineInput& line : doc.lines) {
            if (items.count(line.item_id) != 0) continue;
            CachedStmt s = Db::cached(conn, "SELECT code, name, spec, unit FROM item WHERE id = ?;");
            s->bind(1, line.item_id);
            // A line whose item row is gone altogether shows blank texts.
            LineItemText& text = items[line.item_id];
            if (s->step()) text = {s->text(0), s->text(1), s->text(2), s->text(3)};
        }
    });
    return items;
}

DocDetail DocumentEngine::detail(int64_t doc_id) const {
    DocDetail d;
    db_.read([&](sqlite3* conn) {
        int64_t stored_partner_id = 0, customer_id = 0;
        {
            Stmt h(conn,
                   "SELECT id, doc_no, doc_type, doc_date, warehouse_id, target_warehouse_id, partner_id, "
                   "customer_id, customer, status, order_status, total_qty, total_amount_cents, biz_category, "
                   "salesperson_id, salesperson_name, version, remark FROM doc_header WHERE id = ?;");
            h.bind(1, doc_id);
            if (!h.step()) throw AppError("NOT_FOUND", "单据不存在");
            d.id = h.i64(0);
            d.doc_no = h.text(1);
            d.doc_type = h.text(2);
            d.doc_date = h.text(3);
            d.warehouse_id = h.i64(4);
            d.target_warehouse_id = h.i64(5);
            stored_partner_id = h.i64(6);
            customer_id = h.i64(7);
            d.customer = h.text(8);
            d.status = h.text(9);
            d.order_status = h.text(10);
            d.total_qty = h.i64(11);
            d.total_amount_cents = h.i64(12);
            d.biz_category = h.text(13);
            d.salesperson_id = h.i64(14);
            d.salesperson_name = h.text(15);
            d.version = h.i64(16);
            d.remark = h.text(17);
        }
        const DocumentDefinition* kind = find_document_definition(d.doc_type);
        d.partner_id = kind && kind->partner_kind == PartnerKind::customer ? customer_id : stored_partner_id;

        Stmt l(conn,
               "SELECT id, item_id, qty, price_cents, converted_qty, source_order_line_id, warehouse_id, "
               "adjust_cents, adjust_reason, tax_rate_bp, price_includes_tax, net_cents, tax_cents "
               "FROM doc_line WHERE doc_id = ? ORDER BY line_no;");
        l.bind(1, doc_id);
        while (l.step()) {
            DocLineInput line;
            line.id = l.i64(0);
            line.item_id = l.i64(1);
            line.qty = l.i64(2);
            line.price_cents = l.i64(3);
            line.converted_qty = l.i64(4);
            line.source_order_line_id = l.i64(5);
            line.warehouse_id = l.i64(6);
            line.adjust_cents = l.i64(7);
            line.adjust_reason = l.text(8);
            line.tax_rate_bp = l.i64(9);
            line.price_includes_tax = l.i64(10) != 0;
            line.net_cents = l.i64(11);
            line.tax_cents = l.i64(12);
            d.total_net_cents = read_sum(d.total_net_cents, line.net_cents);
            d.total_tax_cents = read_sum(d.total_tax_cents, line.tax_cents);
            d.lines.push_back(std::move(line));
        }
        d.total_with_tax_cents = read_sum(d.total_net_cents, d.total_tax_cents);
    });
    return d;
}

std::vector<DocSummary> DocumentEngine::list(const std::string& doc_type, int limit) const {
    const DocumentDefinition& kind = require_document_definition(doc_type);
    std::vector<DocSummary> rows;
    if (limit < 1) return rows;  // SQLite reads a negative LIMIT as "no limit"
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, std::string(kSummaryColumns) + " WHERE h.doc_type = ? ORDER BY h.id DESC LIMIT ?;");
        s.bind(1, kind.code).bind(2, int64_t{limit});
        while (s.step()) rows.push_back(read_summary(s));
    });
    return rows;
}

DocListStatements doc_list_statements(sqlite3* conn, const DocListQuery& query, int64_t narrowed_limit) {
    const DocumentDefinition& kind = require_document_definition(query.doc_type);
    const std::string match = query.keyword.empty() ? std::string() : trigram_match(query.keyword);
    const bool narrowed = !match.empty() && candidates_at_most(conn, match, narrowed_limit);
    // Narrowed, the few candidates are read by id (the "+" keeps the kind's
    // indexes out); otherwise a keyword is checked on every document of the
    // kind in one pass over the index of the texts.
    SqlWhere where(narrowed ? " WHERE +h.doc_type = ?" : " WHERE h.doc_type = ?", {kind.code});
    if (narrowed) where.add(" AND h.id IN (SELECT rowid FROM doc_header_search WHERE doc_header_search MATCH ?)", {match});
    if (!query.keyword.empty()) {
        const std::string pattern = contains_pattern(query.keyword);
        where.add(" AND (h.doc_no LIKE ? ESCAPE '\\' OR h.customer LIKE ? ESCAPE '\\' OR h.salesperson_name LIKE ? "
                  "ESCAPE '\\' OR h.remark LIKE ? ESCAPE '\\')",
                  {pattern, pattern, pattern, pattern});
    }
    if (!query.date_from.empty() && !query.date_to.empty()) {
        where.add(" AND h.doc_date BETWEEN ? AND ?", {query.date_from, query.date_to});
    } else if (!query.date_from.empty()) {
        where.add(" AND h.doc_date >= ?", {query.date_from});
    } else if (!query.date_to.empty()) {
        where.add(" AND h.doc_date <= ?", {query.date_to});
    }
    const std::string status = status_filter(query.status);
    if (!status.empty()) where.add(" AND h.status = ?", {status});
    if (query.amount_min > 0) where.add(" AND h.total_amount_cents >= ?", {query.amount_min});
    if (query.amount_max > 0) where.add(" AND h.total_amount_cents <= ?", {query.amount_max});
    DocListStatements out{where, "", "", "", narrowed};
    if (!query.keyword.empty() && !narrowed) {
        out.scan_sql = "SELECT h.id, h.total_amount_cents FROM doc_header h" + where.sql() + ";";
        return out;
    }
    out.count_sql = "SELECT COUNT(*), COALESCE(SUM(h.total_amount_cents), 0) FROM doc_header h" + where.sql() + ";";
    out.ids_sql = "SELECT h.id FROM doc_header h" + where.sql() + " ORDER BY h.id DESC LIMIT ? OFFSET ?";
    return out;
}

namespace {

// One pass over the matches of `scan_sql`: their count and amount, and the
// ids of the page (the newest `offset + size` kept while it walks).
std::vector<int64_t> scan_page(sqlite3* conn, const DocListStatements& st, DocListPage& page) {
    const size_t size = static_cast<size_t>(page.page_size);
    const size_t keep = size * static_cast<size_t>(page.page);
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> newest;
    Stmt s(conn, st.scan_sql);
    st.where.bind_to(s);
    while (s.step()) {
        ++page.total_count;
        page.total_amount_cents = read_sum(page.total_amount_cents, s.i64(1));
        newest.push(s.i64(0));
        if (newest.size() > keep) newest.pop();
    }
    std::vector<int64_t> ids;
    while (!newest.empty()) {
        ids.push_back(newest.top());
        newest.pop();
    }
    std::reverse(ids.begin(), ids.end());
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), keep - size)));
    return ids;
}

} // namespace

DocListPage doc_list_page(sqlite3* conn, const DocListQuery& query, int64_t narrowed_limit) {
    DocListPage page;
    page.page = query.page < 2 ? 1 : query.page;
    page.page_size = query.page_size < 1 ? 20 : query.page_size > 100 ? 100 : query.page_size;
    const DocListStatements st = doc_list_statements(conn, query, narrowed_limit);
    if (!st.scan_sql.empty()) {
        const std::vector<int64_t> ids = scan_page(conn, st, page);
        if (ids.empty()) return page;
        std::string in = "?";
        for (size_t i = 1; i < ids.size(); ++i) in += ", ?";
        Stmt s(conn, std::string(kSummaryColumns) + " WHERE h.id IN (" + in + ") ORDER BY h.id DESC;");
        for (size_t i = 0; i < ids.size(); ++i) s.bind(static_cast<int64_t>(i + 1), ids[i]);
        while (s.step()) page.rows.push_back(read_summary(s));
        return page;
    }
    const bool kept_total = query.keyword.empty() && query.date_from.empty() && query.date_to.empty() &&
                            query.amount_min <= 0 && query.amount_max <= 0;
    if (!kept_total || !read_kept_total(conn, query.doc_type, status_filter(query.status), page)) {
        Stmt c(conn, st.count_sql);
        st.where.bind_to(c);
        if (c.step()) {
            page.total_count = c.i64(0);
            page.total_amount_cents = c.i64(1);
        }
    }
    // The page's ids first, from an index where the filters allow; then
    // only those rows are read.
    Stmt s(conn, std::string(kSummaryColumns) + " WHERE h.id IN (" + st.ids_sql + ") ORDER BY h.id DESC;");
    const int64_t next = st.where.bind_to(s);
    s.bind(next, int64_t{page.page_size}).bind(next + 1, int64_t{page.page_size} * (page.page - 1));
    while (s.step()) page.rows.push_back(read_summary(s));
    return page;
}

DocListPage DocumentEngine::list_page(const DocListQuery& query) const {
    require_document_definition(query.doc_type);
    status_filter(query.status);
    DocListPage page;
    db_.read([&](sqlite3* conn) { page = doc_list_page(conn, query); });
    return page;
}

} // namespace mirvel
