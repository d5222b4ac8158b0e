// The receivable and payable reports: a partner's statement over every key
// it was booked under, and the ageing of open amounts as of a cut-off with
// merged partners folded.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/money.h"
#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"
#include "masterdata/partner_keys.h"
#include "reports/partner_fold.h"
#include "reports/report_service.h"

namespace mirvel {

namespace {

// A statement line on its way through the merge of entries and settlements.
struct StatementRaw {
    std::string date;
    int64_t id = 0;
    int source = 0;  // 0 entry, 1 settlement: entries first on a date
    StatementLine line;
};

int64_t add(int64_t a, int64_t b) { return read_sum(a, b); }

int64_t negate(int64_t v) { return read_difference(0, v); }

std::string in_list(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
    return s;
}

std::string newest_name(sqlite3* conn, const char* table, std::string_view key) {
    Stmt s(conn, std::string("SELECT partner_name FROM ") + table + " WHERE partner_key = ? ORDER BY id DESC LIMIT 1;");
    s.bind(1, key);
    return s.step() ? s.text(0) : std::string();
}

} // namespace

StatementResult ReportService::partner_statement(std::string_view partner_key, int32_t direction,
                                                 std::string_view from, std::string_view to) const {
    StatementResult r;
    r.partner_key = std::string(partner_key);
    r.direction = direction == -1 ? -1 : 1;
    r.from = std::string(from);
    r.to = std::string(to);
    std::vector<StatementRaw> raw;
    db_.read([&](sqlite3* conn) {
        r.partner_name = partner_key_name(conn, partner_key);
        if (r.partner_name.empty()) r.partner_name = newest_name(conn, "ar_ap_entry", partner_key);
        if (r.partner_name.empty()) r.partner_name = newest_name(conn, "settlement", partner_key);
        const PartnerLabel label = partner_label(conn, partner_key, r.direction);
        r.partner_code = label.code;
        if (r.partner_name.empty()) r.partner_name = label.name;
        const std::vector<std::string> aliases = partner_key_aliases(conn, partner_key);
        const std::string keys = in_list(aliases.size());
        auto bind_keys = [&](Stmt& s, int64_t first) {
            for (const std::string& k : aliases) s.bind(first++, k);
            return first;
        };
        {
            Stmt s(conn, "SELECT (SELECT COALESCE(SUM(amount_cents), 0) FROM ar_ap_entry WHERE partner_key IN (" + keys +
                             ") AND direction = ? AND status <> 'VOIDED' AND biz_date < ?) - (SELECT "
                             "COALESCE(SUM(amount_cents), 0) FROM settlement WHERE partner_key IN (" +
                             keys + ") AND direction = ? AND settled_on < ?);");
            int64_t i = bind_keys(s, 1);
            s.bind(i, int64_t{r.direction}).bind(i + 1, r.from);
            i = bind_keys(s, i + 2);
            s.bind(i, int64_t{r.direction}).bind(i + 1, r.from);
            if (s.step()) r.opening_cents = s.i64(0);
        }
        {
            SqlWhere w(" WHERE status <> 'VOIDED' AND direction = ?", {int64_t{r.direction}});
            if (!r.from.empty()) w.add(" AND biz_date >= ?", {r.from});
            if (!r.to.empty()) w.add(" AND biz_date <= ?", {r.to});
            Stmt s(conn, "SELECT id, biz_date, doc_no, doc_type, amount_cents FROM ar_ap_entry" + w.sql() +
                             " AND partner_key IN (" + keys + ") ORDER BY biz_date, id;");
            bind_keys(s, w.bind_to(s, 1));
            while (s.step()) {
                StatementRaw x;
                x.id = s.i64(0);
                x.date = s.text(1);
                x.source = 0;
                x.line.kind = "DOC";
                x.line.date = x.date;
                x.line.doc_no = s.text(2);
                x.line.doc_type = s.text(3);
                const int64_t amount = s.i64(4);
                if (amount >= 0) {
                    x.line.increase_cents = amount;
                } else {
                    x.line.decrease_cents = negate(amount);
                }
                raw.push_back(std::move(x));
            }
        }
        {
            SqlWhere w(" WHERE s.direction = ?", {int64_t{r.direction}});
            if (!r.from.empty()) w.add(" AND s.settled_on >= ?", {r.from});
            if (!r.to.empty()) w.add(" AND s.settled_on <= ?", {r.to});
            Stmt s(conn,
                   "SELECT s.id, s.settled_on, s.settle_no, s.amount_cents, s.reverses_id, s.note, "
                   "COALESCE(o.settle_no, '') FROM settlement s LEFT JOIN settlement o ON o.id = s.reverses_id" +
                       w.sql() + " AND s.partner_key IN (" + keys + ") ORDER BY s.settled_on, s.id;");
            bind_keys(s, w.bind_to(s, 1));
            while (s.step()) {
                StatementRaw x;
                x.id = s.i64(0);
                x.date = s.text(1);
                x.source = 1;
                x.line.kind = "SETTLE";
                x.line.date = x.date;
                x.line.doc_no = s.text(2);
                const int64_t amount = s.i64(3);
                x.line.is_reverse = s.i64(4) != 0;
                x.line.note = s.text(5);
                x.line.reverses_no = s.text(6);
                if (amount > 0) {
                    x.line.decrease_cents = amount;
                } else {
                    x.line.increase_cents = negate(amount);
                }
                raw.push_back(std::move(x));
            }
        }
    });
    std::stable_sort(raw.begin(), raw.end(), [](const StatementRaw& a, const StatementRaw& b) {
        if (a.date != b.date) return a.date < b.date;
        if (a.source != b.source) return a.source < b.source;
        return a.id < b.id;
    });
    int64_t balance = r.opening_cents;
    r.lines.reserve(raw.size());
    for (StatementRaw& x : raw) {
        StatementLine& l = x.line;
        balance = add(add(balance, l.increase_cents), negate(l.decrease_cents));
        l.balance_cents = balance;
        r.increase_cents = add(r.increase_cents, l.increase_cents);
        r.decrease_cents = add(r.decrease_cents, l.decrease_cents);
        if (l.kind == "SETTLE") {
            r.settle_net_cents = add(r.settle_net_cents, add(l.decrease_cents, negate(l.increase_cents)));
            if (l.is_reverse) {
                r.reverse_cents = add(r.reverse_cents, l.increase_cents);
                ++r.reverse_count;
            }
        }
        r.lines.push_back(std::move(l));
    }
    r.closing_cents = balance;
    return r;
}

namespace {

// Where an open amount falls on the cut-off: not due, or its whole days
// overdue (none for a due date that is no date).
struct AgeBand {
    bool not_due = false;
    bool has_age = false;
    int64_t age = 0;
};

// The open amounts of one stored key and direction, by band.
struct KeyAgeing {
    std::string entry_name;  // the greatest name on its entries
    int64_t total = 0, not_due = 0, d30 = 0, d60 = 0, d90 = 0, more = 0;

    void add(const AgeBand& b, int64_t cents) {
        total = read_sum(total, cents);
        if (b.not_due) not_due = read_sum(not_due, cents);
        if (!b.has_age) return;
        if (b.age >= 1 && b.age <= 30) d30 = read_sum(d30, cents);
        if (b.age >= 31 && b.age <= 60) d60 = read_sum(d60, cents);
        if (b.age >= 61 && b.age <= 90) d90 = read_sum(d90, cents);
        if (b.age > 90) more = read_sum(more, cents);
    }
};

} // namespace

std::vector<AgingRow> ReportService::ar_ap_aging(int32_t direction, std::string_view as_of) const {
    // Each entry's open amount as it stood at the end of the cut-off day:
    // its amount less its allocations from settlements dated up to then (a
    // reversal's negative allocations give amounts back from its own date
    // on). An entry open now with no allocation dated after the cut-off was
    // settled then by what it is settled by now (settled_cents), so those are
    // summed per key and due date from the index of open entries alone. The
    // others that can be open then are read one by one: those with an
    // allocation dated after the cut-off and the openings (which may carry an
    // amount settled before the system). Any other entry is settled by
    // allocations all dated up to the cut-off, so it was settled then too.
    const std::string dir = direction != 0 ? " AND e.direction = ?2" : "";
    const std::string one_by_one =
        "SELECT a.entry_id FROM settlement st JOIN settlement_allocation a ON a.settlement_id = st.id "
        "WHERE st.settled_on > ?1 UNION SELECT id FROM ar_ap_entry WHERE opening = 1";
    const std::string open_now =
        "SELECT e.partner_key, e.direction, e.due_date, MAX(e.partner_name), SUM(e.amount_cents - e.settled_cents) "
        "FROM ar_ap_entry e WHERE e.status IN ('OPEN', 'PARTIAL') AND e.biz_date <= ?1" + dir +
        " AND e.amount_cents - e.settled_cents <> 0 AND e.id NOT IN (" + one_by_one +
        ") GROUP BY e.direction, e.partner_key, e.due_date;";
    const std::string read_each =
        "SELECT partner_key, direction, due_date, MAX(partner_name), SUM(open_cents) FROM (SELECT e.partner_key, "
        "e.direction, e.due_date, e.partner_name, e.amount_cents - COALESCE((SELECT SUM(a.amount_cents) FROM "
        "settlement_allocation a JOIN settlement st ON st.id = a.settlement_id WHERE a.entry_id = e.id AND "
        "st.settled_on <= ?1), 0) AS open_cents FROM ar_ap_entry e WHERE e.id IN (" + one_by_one +
        ") AND e.status <> 'VOIDED' AND e.biz_date <= ?1" + dir +
        ") WHERE open_cents <> 0 GROUP BY direction, partner_key, due_date;";
    // The sums per stored key are folded to the surviving partners here (a
    // lookup per key), then named and ordered: largest total first, then by
    // folded key and direction (receivables first).
    struct Folded {
        AgingRow row;
        std::string entry_name;  // the greatest name on the entries
    };
    std::map<std::pair<std::string, int32_t>, Folded> folded;
    std::vector<AgingRow> rows;
    db_.read([&](sqlite3* conn) {
        // Due dates are few: each one's band is worked out once, as SQLite
        // counts days.
        std::unordered_map<std::string, AgeBand> bands;
        Stmt band(conn,
                  "SELECT ?2 = '' OR ?2 >= ?1, CASE WHEN ?2 <> '' AND ?2 < ?1 THEN CAST(julianday(?1) - "
                  "julianday(?2) AS INTEGER) END;");
        const auto band_of = [&](std::string_view due) -> const AgeBand& {
            auto it = bands.find(std::string(due));
            if (it != bands.end()) return it->second;
            sqlite3_reset(band.handle());
            band.bind(1, as_of).bind(2, due);
            AgeBand b;
            if (band.step()) {
                b.not_due = band.i64(0) != 0;
                b.has_age = !band.is_null(1);
                if (b.has_age) b.age = band.i64(1);
            }
            return bands.emplace(std::string(due), b).first->second;
        };
        std::map<std::pair<std::string, int32_t>, KeyAgeing> by_key;
        for (const std::string* sql : {&open_now, &read_each}) {
            Stmt s(conn, *sql);
            s.bind(1, as_of);
            if (direction != 0) s.bind(2, int64_t{direction});
            KeyAgeing* current = nullptr;
            std::string current_key;
            int32_t current_dir = 0;
            while (s.step()) {
                const std::string_view key = s.view(0);
                const int32_t d = static_cast<int32_t>(s.i64(1));
                if (current == nullptr || key != current_key || d != current_dir) {
                    current_key.assign(key);
                    current_dir = d;
                    current = &by_key[{current_key, d}];
                }
                const std::string_view name = s.view(3);
                if (name > current->entry_name) current->entry_name.assign(name);
                current->add(band_of(s.view(2)), s.i64(4));
            }
        }
        const std::unordered_map<std::string, std::string> dims = partner_key_dims(conn);
        for (const auto& [k, a] : by_key) {
            const auto dim = dims.find(k.first);
            Folded& f = folded[{dim == dims.end() ? k.first : dim->second, k.second}];
            if (a.entry_name > f.entry_name) f.entry_name = a.entry_name;
            AgingRow& r = f.row;
            r.direction = k.second;
            r.total_cents = read_sum(r.total_cents, a.total);
            r.not_due_cents = read_sum(r.not_due_cents, a.not_due);
            r.d1_30_cents = read_sum(r.d1_30_cents, a.d30);
            r.d31_60_cents = read_sum(r.d31_60_cents, a.d60);
            r.d61_90_cents = read_sum(r.d61_90_cents, a.d90);
            r.d90_plus_cents = read_sum(r.d90_plus_cents, a.more);
        }
        Stmt name(conn, "SELECT p.name FROM partner p WHERE p.id = " + partner_id_sql("?1") + ";");
        rows.reserve(folded.size());
        for (auto& [key, f] : folded) {
            f.row.partner_key = key.first;
            sqlite3_reset(name.handle());
            name.bind(1, key.first);
            if (name.step()) f.row.partner_name = name.text(0);
            if (f.row.partner_name.empty()) f.row.partner_name = f.entry_name;
            // A typed name, or none: the name the shop sees, never the key.
            if (f.row.partner_name.empty()) f.row.partner_name = partner_label(conn, key.first, key.second).name;
            rows.push_back(std::move(f.row));
        }
    });
    std::stable_sort(rows.begin(), rows.end(), [](const AgingRow& a, const AgingRow& b) {
        if (a.total_cents != b.total_cents) return a.total_cents > b.total_cents;
        if (a.partner_key != b.partner_key) return a.partner_key < b.partner_key;
        return a.direction > b.direction;
    });
    return rows;
}

std::unordered_map<std::string, std::string> partner_key_dims(sqlite3* conn) {
    std::unordered_map<std::string, std::string> dims;
    Stmt s(conn, std::string(kPartnerFoldCte) + " SELECT key, dim FROM key_dim;");
    while (s.step()) dims.emplace(s.text(0), s.text(1));
    return dims;
}

AgingSums aging_sums(const std::vector<AgingRow>& rows, int32_t direction) {
    AgingSums sums{};
    for (const AgingRow& r : rows) {
        if (r.direction != direction) continue;
        const AgingSums parts = {r.total_cents,  r.not_due_cents, r.d1_30_cents,
                                 r.d31_60_cents, r.d61_90_cents,  r.d90_plus_cents};
        for (size_t i = 0; i < sums.size(); ++i) sums[i] = read_sum(sums[i], parts[i]);
    }
    return sums;
}

} // namespace mirvel
