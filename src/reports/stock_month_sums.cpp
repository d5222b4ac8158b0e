/*
 * Splits a period into whole kept months and a few edge days, and adds up the movement figures of
 * both. A filter has to pass month_sums_apply first, because the cuts take characters at fixed
 * places in the dates. cut_before and cut_after then give the month bound, the row range and its
 * sign, and add_one and add_flows fold the signed figures into FlowSums.
 */
#include "reports/stock_month_sums.h"

#include <cctype>

#include "core/money.h"

namespace mirvel {

namespace {

// Appended to a month or day, it sorts after the time texts that start with it, yet before the
// next month or day.
constexpr const char* kCeiling = "\xF4\x8F\xBF\xBF";

bool is_day(const std::string& d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!std::isdigit(static_cast<unsigned char>(d[i]))) return false;
    }
    return true;
}

int day_of_month(const std::string& d) { return (d[8] - '0') * 10 + (d[9] - '0'); }

// Plain -v is undefined for INT64_MIN, so the sign is turned through read_difference.
int64_t times(int sign, int64_t v) { return sign > 0 ? v : read_difference(0, v); }

} // namespace

int64_t FlowSums::net_qty() const { return read_difference(in_qty, out_qty); }

int64_t FlowSums::net_amount_cents() const {
    return read_sum(read_difference(in_amount_cents, out_amount_cents), adjust_amount_cents);
}

ItemWarehouseScope item_warehouse_scope(const ReportFilter& f) {
    ItemWarehouseScope scope;
    if (f.warehouse_id != 0) {
        scope.kept += " AND warehouse_id = ?3";
        scope.rows += " AND l.warehouse_id = ?3";
    }
    if (f.item_id != 0) {
        scope.kept += " AND item_id = ?4";
        scope.rows += " AND l.item_id = ?4";
    }
    scope.bind = [warehouse = f.warehouse_id, item = f.item_id](Stmt& s) {
        if (warehouse != 0) s.bind(3, warehouse);
        if (item != 0) s.bind(4, item);
    };
    return scope;
}

bool month_sums_apply(const ReportFilter& f) {
    if (!f.from.empty() && !is_day(f.from)) return false;
    if (!f.to.empty() && !is_day(f.to)) return false;
    return f.from.empty() || f.to.empty() || f.from <= f.to;
}

namespace month_sums_detail {

// For 2024-05-10 this gives the months below May plus the rows of 1 to 9 May; for 2024-05-20, the
// months through May minus the rows from the 20th on.
Cut cut_before(const std::string& day) {
    const std::string month = day.substr(0, 7);
    if (day_of_month(day) <= 16) return {month, month, day, 1};
    return {month + kCeiling, day, month + kCeiling, -1};
}

// The 15th adds the rows of 15 days; the 16th takes away those from the 17th on.
Cut cut_after(const std::string& day) {
    const std::string month = day.substr(0, 7);
    if (day_of_month(day) < 16) return {month, month, day + kCeiling, 1};
    return {month + kCeiling, day + kCeiling, month + kCeiling, -1};
}

void add_one(Stmt& s, int key_columns, int sign, FlowSums& into) {
    // This order must match the result columns after the key.
    int64_t* const fields[] = {&into.in_qty,           &into.in_amount_cents,     &into.out_qty,
                               &into.out_amount_cents, &into.adjust_amount_cents, &into.rows};
    for (int i = 0; i < 6; ++i) {
        // A kept total that passed 64 bits became a real in SQLite's
        // addition, and so does any sum it enters: not exact, not shown.
        if (sqlite3_column_type(s.handle(), key_columns + i) != SQLITE_INTEGER) throw_sum_overflow();
        *fields[i] = read_sum(*fields[i], times(sign, s.i64(key_columns + i)));
    }
}

void add_flows(FlowSums& into, const FlowSums& sums, int sign) {
    int64_t* const to[] = {&into.in_qty,           &into.in_amount_cents,     &into.out_qty,
                           &into.out_amount_cents, &into.adjust_amount_cents, &into.rows};
    // Paired with `to` by index, so both lists keep one order.
    const int64_t from[] = {sums.in_qty,           sums.in_amount_cents,     sums.out_qty,
                            sums.out_amount_cents, sums.adjust_amount_cents, sums.rows};
    for (int i = 0; i < 6; ++i) *to[i] = read_sum(*to[i], times(sign, from[i]));
}

} // namespace month_sums_detail

} // namespace mirvel
