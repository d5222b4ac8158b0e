// Sums of stock movements over a period, read from a kept per-month table for
// the whole months and from the ledger rows for the days at the period's
// edges. An edge month is read as the rows of its days before the cut added
// to the months before it, or as the rows from the cut to the month's end
// taken from the months up to it, whichever covers fewer days.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/db.h"
#include "reports/report_filter.h"

namespace mirvel {

// Movements by the sign of their quantity (out figures with the sign turned)
// and how many there were.
struct FlowSums {
    int64_t in_qty = 0, in_amount_cents = 0, out_qty = 0, out_amount_cents = 0, adjust_amount_cents = 0, rows = 0;

    int64_t net_qty() const;
    int64_t net_amount_cents() const;
};

// The sums of MonthSumsQuery over ledger rows l.
inline constexpr const char* kSignedSums =
    "SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), "
    "SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END), "
    "SUM(CASE WHEN l.qty = 0 THEN l.amount_cents ELSE 0 END), COUNT(*)";

// The statements that sum one report's movements, grouped by its key. Both
// return the key's columns, then in_qty, in_amount_cents, out_qty,
// out_amount_cents, adjust_amount_cents and a row count.
struct MonthSumsQuery {
    std::string kept;  // the kept table: ?1 <= month < ?2
    std::string rows;  // the ledger rows: ?1 <= biz_time < ?2
    int key_columns = 1;
    // Binds the report's own filters, from parameter 3 on.
    std::function<void(Stmt&)> bind_scope;
};

// The warehouse and item filters of a stock summary, as ?3 and ?4 of both
// statements: `kept` on the kept table's columns, `rows` on the ledger rows l.
struct ItemWarehouseScope {
    std::string kept, rows;
    std::function<void(Stmt&)> bind;
};
ItemWarehouseScope item_warehouse_scope(const ReportFilter& f);

template <class Key>
struct PeriodSums {
    std::map<Key, FlowSums> opening;  // every movement before the day `from`
    std::map<Key, FlowSums> period;   // from the day `from` to the day `to`, both included
};

// Whether the period's bounds are dates the kept months can cut (YYYY-MM-DD,
// `from` not after `to`); other bounds are left to the rows.
bool month_sums_apply(const ReportFilter& f);

// Adds every result row of `s`, times `sign`, to `into` under its key.
template <class Key>
void add_sums(Stmt& s, int key_columns, Key (*key_of)(Stmt&), int sign, std::map<Key, FlowSums>& into);

namespace month_sums_detail {

// One bound of the period: the kept months below `months_before`, then the
// rows in [rows_from, rows_to) times `sign`.
struct Cut {
    std::string months_before, rows_from, rows_to;
    int sign = 1;
};

Cut cut_before(const std::string& day);  // movements on days before `day`
Cut cut_after(const std::string& day);   // movements on days up to `day`, included

void add_one(Stmt& s, int key_columns, int sign, FlowSums& into);

// Adds `sums` times `sign` to `into`.
void add_flows(FlowSums& into, const FlowSums& sums, int sign);

} // namespace month_sums_detail

template <class Key>
void add_sums(Stmt& s, int key_columns, Key (*key_of)(Stmt&), int sign, std::map<Key, FlowSums>& into) {
    while (s.step()) month_sums_detail::add_one(s, key_columns, sign, into[key_of(s)]);
}

// The opening (when `with_opening`) and the period of `f`, which
// month_sums_apply accepts.
template <class Key>
PeriodSums<Key> period_sums(sqlite3* conn, const ReportFilter& f, const MonthSumsQuery& q, Key (*key_of)(Stmt&),
                            bool with_opening) {
    using month_sums_detail::Cut;
    // Past any month and any time text.
    static const std::string kCeiling = "\xF4\x8F\xBF\xBF";
    PeriodSums<Key> out;
    auto run = [&](const std::string& sql, const std::string& lo, const std::string& hi, int sign,
                   std::map<Key, FlowSums>& into) {
        if (!(lo < hi)) return;
        Stmt s(conn, sql);
        s.bind(1, lo).bind(2, hi);
        q.bind_scope(s);
        add_sums(s, q.key_columns, key_of, sign, into);
    };
    const Cut start = f.from.empty() ? Cut{"", "", "", 1} : month_sums_detail::cut_before(f.from);
    const Cut end = f.to.empty() ? Cut{kCeiling, "", "", 1} : month_sums_detail::cut_after(f.to);
    if (with_opening) run(q.kept, "", start.months_before, 1, out.opening);
    run(q.kept, start.months_before, end.months_before, 1, out.period);
    // The days at the start are read once: they go to the opening with one
    // sign and to the period with the other.
    if (with_opening && start.rows_from < start.rows_to) {
        std::map<Key, FlowSums> edge;
        run(q.rows, start.rows_from, start.rows_to, 1, edge);
        for (const auto& [key, sums] : edge) {
            month_sums_detail::add_flows(out.opening[key], sums, start.sign);
            month_sums_detail::add_flows(out.period[key], sums, -start.sign);
        }
    } else {
        run(q.rows, start.rows_from, start.rows_to, -start.sign, out.period);
    }
    run(q.rows, end.rows_from, end.rows_to, end.sign, out.period);
    return out;
}

} // namespace mirvel
