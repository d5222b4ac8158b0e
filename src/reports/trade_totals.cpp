#include "reports/trade_totals.h"

#include "core/error.h"
#include "core/money.h"

namespace mirvel {

KeptTrade kept_table(const char* table, const ReportFilter& f, TradeSide side) {
    KeptTrade k;
    k.from = std::string(" FROM ") + table + " h";
    k.where.add(side == TradeSide::sales ? " AND h.doc_type IN ('SAL_OUT', 'SAL_RET')"
                                         : " AND h.doc_type IN ('PUR_IN', 'PUR_RET')");
    if (!f.from.empty()) k.where.add(" AND h.biz_date >= ?", {f.from});
    if (!f.to.empty()) k.where.add(" AND h.biz_date <= ?", {f.to});
    return k;
}

std::optional<KeptTrade> kept_trade(const ReportFilter& f, TradeSide side) {
    const bool sales = side == TradeSide::sales;
    const int64_t partner = sales ? f.customer_id : f.supplier_id;
    const int64_t salesperson = sales ? f.salesperson_id : 0;
    const int set = (partner != 0) + (f.item_id != 0) + (f.warehouse_id != 0) + (salesperson != 0);
    if (set > 1) return std::nullopt;
    const char* table = "trade_day_total";
    if (partner != 0) {
        table = sales ? "trade_customer_day_total" : "trade_supplier_day_total";
    } else if (f.item_id != 0) {
        table = "trade_item_day_total";
    } else if (f.warehouse_id != 0) {
        table = "trade_warehouse_day_total";
    } else if (salesperson != 0) {
        table = "trade_salesperson_day_total";
    }
    KeptTrade k = kept_table(table, f, side);
    if (partner != 0) k.where.add(sales ? " AND h.customer_id = ?" : " AND h.partner_id = ?", {partner});
    if (f.item_id != 0) k.where.add(" AND h.item_id = ?", {f.item_id});
    if (f.warehouse_id != 0) k.where.add(" AND h.warehouse_id = ?", {f.warehouse_id});
    if (salesperson != 0) k.where.add(" AND h.salesperson_id = ?", {salesperson});
    return k;
}

std::string kept_exact_sql(std::initializer_list<const char*> columns) {
    std::string sql = "COALESCE(MIN(1";
    for (const char* c : columns) sql += std::string(" AND typeof(") + c + ") = 'integer'";
    return sql + "), 1)";
}

std::string sums_exact_sql(std::initializer_list<std::string_view> sums) {
    // No row gives NULL, which is exact.
    std::string sql = "(1";
    for (std::string_view sum : sums) sql += " AND typeof(" + std::string(sum) + ") <> 'real'";
    return sql + ")";
}

void require_exact(bool exact) {
    if (!exact) throw AppError("AMOUNT_OVERFLOW", kSumOutOfRange);
}

} // namespace mirvel
