#include "documents/validation.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "core/sql_where.h"
#include "documents/quantity.h"
#include "documents/valuation.h"
#include "masterdata/partner_keys.h"
#include "masterdata/partner_records.h"

namespace mirvel {

namespace {

[[noreturn]] void invalid(const std::string& message) { throw AppError("INVALID_INPUT", message); }

bool is_sales_kind(std::string_view code) { return code == "SAL_ORDER" || code == "SAL_OUT" || code == "SAL_RET"; }

PartnerSide side_of(const DocumentDefinition& kind) {
    return kind.partner_kind == PartnerKind::customer ? PartnerSide::customer : PartnerSide::supplier;
}

void check_category(const DocumentDefinition& kind, const DocInput& input, ValidatedDoc& out) {
    if (kind.code != "OTH_IN" && kind.code != "OTH_OUT") return;
    out.biz_category = input.biz_category.empty() ? "OTHER" : input.biz_category;
    const std::string& c = out.biz_category;
    if (kind.code == "OTH_IN") {
        if (c != "GIFT" && c != "OPENING" && c != "OTHER") invalid("其他入库的业务类型只能是赠品、期初或其他");
    } else if (c != "GIFT" && c != "USAGE" && c != "LOSS" && c != "OTHER") {
        invalid("其他出库的业务类型只能是赠品、领用、报损或其他");
    }
}

// What validation needs of an active item.
struct ItemFacts {
    std::string unit;     // the unit's name as the item shows it
    int64_t decimals;     // the unit's decimals as stored
    int64_t tax_rate_bp;  // the item's own rate
};

ItemFacts active_item(sqlite3* conn, int64_t item_id) {
    auto s = Db::cached(conn,
                        "SELECT i.unit, COALESCE(u.qty_decimals, 0), i.tax_rate_bp FROM item i "
                        "LEFT JOIN unit u ON u.id = i.unit_id WHERE i.id = ? AND i.status = 1 AND i.is_deleted = 0;");
    s->bind(1, item_id);
    if (!s->step()) throw AppError("NOT_FOUND", "商品不存在或已停用");
    return {s->text(0), s->i64(1), s->i64(2)};
}

// An other issue and a stock count may write off what a deleted item or a
// deleted warehouse still holds (the stock value counts it); nothing else
// may name either.
bool writes_off(const DocumentDefinition& kind) { return kind.code == "OTH_OUT" || kind.code == "STK_CNT"; }

// The warehouse holds a quantity or an amount of the item (any item for 0).
bool holds_stock(sqlite3* conn, int64_t warehouse_id, int64_t item_id) {
    auto s = Db::cached(conn, item_id == 0 ? "SELECT 1 FROM stock_balance WHERE warehouse_id = ?1 AND (qty <> 0 OR "
                                             "amount_cents <> 0) LIMIT 1;"
                                           : "SELECT 1 FROM stock_balance WHERE warehouse_id = ?1 AND item_id = ?2 AND "
                                             "(qty <> 0 OR amount_cents <> 0);");
    s->bind(1, warehouse_id);
    if (item_id != 0) s->bind(2, item_id);
    return s->step();
}

bool deleted_warehouse(sqlite3* conn, int64_t warehouse_id) {
    auto s = Db::cached(conn, "SELECT 1 FROM warehouse WHERE id = ? AND is_deleted = 1;");
    s->bind(1, warehouse_id);
    return s->step();
}

// The header's warehouse: a live one, or for a write-off a deleted one that
// still holds stock (each line is then held to its own item's stock).
void ensure_header_warehouse(sqlite3* conn, const DocumentDefinition& kind, int64_t warehouse_id) {
    if (writes_off(kind) && warehouse_id != 0 && deleted_warehouse(conn, warehouse_id) &&
        holds_stock(conn, warehouse_id, 0)) {
        return;
    }
    ensure_warehouse(conn, warehouse_id);
}

// The item of a goods line: an active one; for a write-off also a deleted
// item the warehouse still holds, and in a deleted warehouse only an item it
// still holds.
ItemFacts line_item(sqlite3* conn, const DocumentDefinition& kind, int64_t warehouse_id, int64_t item_id) {
    if (!writes_off(kind)) return active_item(conn, item_id);
    auto s = Db::cached(conn,
                        "SELECT i.unit, COALESCE(u.qty_decimals, 0), i.tax_rate_bp, i.status, i.is_deleted FROM item i "
                        "LEFT JOIN unit u ON u.id = i.unit_id WHERE i.id = ?;");
    s->bind(1, item_id);
    if (!s->step()) throw AppError("NOT_FOUND", "商品不存在或已停用");
    const bool deleted = s->i64(4) != 0;
    if (!deleted && s->i64(3) != 1) throw AppError("NOT_FOUND", "商品不存在或已停用");
    const ItemFacts facts{s->text(0), s->i64(1), s->i64(2)};
    if ((deleted || deleted_warehouse(conn, warehouse_id)) && !holds_stock(conn, warehouse_id, item_id)) {
        throw AppError("NOT_FOUND", deleted ? "商品不存在或已停用" : "仓库不存在或已停用");
    }
    return facts;
}

void check_adjustment_line(sqlite3* conn, const DocLineInput& line, ValidatedDoc& out) {
    if (line.item_id == 0) invalid("明细行未选择商品");
    if (line.warehouse_id == 0) invalid("成本调整单需逐行指定仓库");
    ensure_warehouse(conn, line.warehouse_id);
    if (line.qty != 0 || line.price_cents != 0) invalid("成本调整单不改数量与单价");
    if (line.adjust_cents == 0) invalid("调整金额不能为 0");
    if (line.adjust_reason.empty()) invalid("请填写调整原因");
    if (utf8_chars(line.adjust_reason) > kMaxAdjustReasonChars) invalid("调整原因最多 100 个字符");
    if (!amount_in_range(line.adjust_cents)) invalid(kAmountOutOfRange);
    active_item(conn, line.item_id);
    out.total_amount_cents = checked_add(out.total_amount_cents, line.adjust_cents);
    if (!amount_in_range(out.total_amount_cents)) invalid(kAmountOutOfRange);
}

void check_goods_line(sqlite3* conn, const DocumentDefinition& kind, int64_t warehouse_id, const DocLineInput& line,
                      ValidatedDoc& out) {
    if (line.item_id == 0) invalid("明细行未选择商品");
    if (kind.stock_kind == StockKind::count) {
        if (line.qty < 0) invalid("实盘数量不能为负数");
    } else if (line.qty < 1) {
        invalid("数量必须大于 0");
    }
    // Requests and sheets cannot carry more; other callers are held to it too.
    if (line.qty > kMaxQtyScaled) invalid("数量不能超过 1000000");
    if (line.price_cents < 0) invalid("单价不能为负数");
    if (line.price_cents > kMaxUnitPriceCents) invalid(kAmountOutOfRange);
    if (line.tax_rate_bp > 10000) invalid("税率不能超过 100%");
    const ItemFacts item = line_item(conn, kind, warehouse_id, line.item_id);
    const int64_t decimals = item.decimals < 0 ? 0 : item.decimals > 4 ? 4 : item.decimals;
    static constexpr int64_t kStep[] = {10000, 1000, 100, 10, 1};
    if (line.qty % kStep[decimals] != 0) {
        invalid("数量小数位超过单位「" + item.unit + "」的精度（" + std::to_string(item.decimals) + " 位）");
    }
    const int64_t rate = line.tax_rate_bp < 0 ? item.tax_rate_bp : line.tax_rate_bp;
    const LineAmounts amounts = line_amounts(line.qty, line.price_cents, rate, line.price_includes_tax);
    if (!amount_in_range(amounts.amount_cents) || !amount_in_range(amounts.owed_cents())) invalid(kAmountOutOfRange);
    out.total_qty = checked_add(out.total_qty, line.qty);
    out.total_amount_cents = checked_add(out.total_amount_cents, amounts.amount_cents);
    out.total_owed_cents = checked_add(out.total_owed_cents, amounts.owed_cents());
    if (!amount_in_range(out.total_amount_cents) || !amount_in_range(out.total_owed_cents)) invalid(kAmountOutOfRange);
    out.line_tax_rates.push_back(rate);
}

// "%lld.%02lld" of whole yuan and cents, one leading minus for negatives.
std::string yuan_text(int64_t cents) {
    const uint64_t mag = cents < 0 ? uint64_t{0} - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", cents < 0 ? "-" : "", static_cast<unsigned long long>(mag / 100),
                  static_cast<unsigned long long>(mag % 100));
    return buf;
}

// Open receivables under the given keys: one read of the balances that the
// writers of ar_ap_entry keep per key (partner_open_balance), whatever the
// number of open entries.
int64_t open_receivables(sqlite3* conn, const std::vector<std::string>& keys) {
    SqlWhere where(" WHERE direction = 1");
    where.add_in("partner_key", keys);
    auto s = Db::cached(conn, "SELECT COALESCE(SUM(open_cents), 0), COALESCE(MIN(typeof(open_cents) = 'integer'), 1) "
                              "FROM partner_open_balance" + where.sql() + ";");
    where.bind_to(*s);
    if (!s->step()) return 0;
    // A kept balance past 64 bits turns real in SQLite: refuse rather than
    // weigh a rounded figure.
    if (s->i64(1) == 0) throw AppError("INTERNAL", "应收余额超出范围");
    return s->i64(0);
}

} // namespace

int64_t partner_id_of_key(std::string_view key) {
    if (key.size() < 3 || key.substr(0, 2) != "P:") return 0;
    int64_t id = 0;
    for (char c : key.substr(2)) {
        if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) return 0;
        id = id * 10 + (c - '0');
    }
    return id;
}

int64_t utf8_chars(std::string_view text) {
    int64_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

void ensure_warehouse(sqlite3* conn, int64_t warehouse_id) {
    if (warehouse_id == 0) invalid("请选择仓库");
    auto s = Db::cached(conn, "SELECT 1 FROM warehouse WHERE id = ? AND status = 1 AND is_deleted = 0;");
    s->bind(1, warehouse_id);
    if (!s->step()) throw AppError("NOT_FOUND", "仓库不存在或已停用");
}

ValidatedDoc validate_document(sqlite3* conn, const DocInput& input, const DocumentDefinition& kind,
                               bool require_complete, bool create_partner) {
    ValidatedDoc out;
    const bool adjustment = kind.stock_kind == StockKind::cost_adjustment;

    if (!adjustment) {
        ensure_header_warehouse(conn, kind, input.warehouse_id);
        if (kind.stock_kind == StockKind::transfer) {
            if (input.target_warehouse_id == 0) invalid("请选择调入仓库");
            if (input.target_warehouse_id == input.warehouse_id) invalid("调出仓库与调入仓库不能相同");
            ensure_warehouse(conn, input.target_warehouse_id);
        }
    }
    if ((adjustment || require_complete) && input.lines.empty()) invalid("请至少录入一行明细");
    if (require_complete && (kind.code == "PUR_IN" || kind.code == "PUR_RET") && input.partner_id == 0 &&
        input.partner.empty()) {
        invalid("采购单据必须选择供应商");
    }
    if (utf8_chars(input.remark) > kMaxRemarkChars) {
        invalid("单据备注最多 " + std::to_string(kMaxRemarkChars) + " 个字符");
    }

    out.doc_date = input.doc_date.empty() ? today_text() : input.doc_date;
    // A real calendar date: it names the numbering period and every report
    // filters on it.
    if (!is_calendar_date(out.doc_date)) invalid("单据日期格式应为 YYYY-MM-DD");
    if (!input.doc_date.empty() && !date_within(out.doc_date, kFirstBusinessDate)) {
        invalid("单据日期" + date_range_text());
    }
    out.biz_time = out.doc_date + " " + now_text().substr(11);
    out.partner_name = input.partner;

    check_category(kind, input, out);

    if (is_sales_kind(kind.code) && input.salesperson_id != 0) {
        auto s = Db::cached(conn, "SELECT name FROM employee WHERE id = ? AND is_deleted = 0;");
        s->bind(1, input.salesperson_id);
        if (!s->step()) throw AppError("NOT_FOUND", "业务员不存在或已删除");
        out.salesperson_id = input.salesperson_id;
        out.salesperson_name = s->text(0);
    }

    if (input.partner_id != 0) {
        const bool customer = kind.partner_kind == PartnerKind::customer;
        auto s = Db::cached(conn, customer ? "SELECT name FROM customer WHERE id = ? AND status = 1 AND is_deleted = 0;"
                                           : "SELECT name FROM supplier WHERE id = ? AND status = 1 AND is_deleted = 0;");
        s->bind(1, input.partner_id);
        if (!s->step()) throw AppError("NOT_FOUND", customer ? "客户不存在或已停用" : "供应商不存在或已停用");
        out.partner_name = s->text(0);
    }

    for (const auto& line : input.lines) {
        if (adjustment) {
            check_adjustment_line(conn, line, out);
        } else {
            check_goods_line(conn, kind, input.warehouse_id, line, out);
        }
    }
    if (adjustment) out.total_owed_cents = 0;

    out.partner_key = partner_key_for_archive(conn, side_of(kind), input.partner_id, out.partner_name, create_partner);
    return out;
}

void enforce_credit_limit(sqlite3* conn, const DocumentDefinition& kind, const DocInput& input,
                          const ValidatedDoc& doc, int64_t doc_id, bool confirmed, std::string_view mode) {
    if (kind.code != "SAL_OUT") return;
    if (input.partner_id < 1) return;

    // The validated key already names the customer's surviving partner row
    // when there is one; only without it is the row looked up or made here.
    int64_t partner = partner_id_of_key(doc.partner_key);
    if (partner < 1) partner = find_partner_for_archive(conn, PartnerSide::customer, input.partner_id);
    if (partner < 1) partner = ensure_partner_for_archive(conn, PartnerSide::customer, input.partner_id);

    int64_t limit = 0;
    {
        auto s = partner >= 1 ? Db::cached(conn, "SELECT credit_limit_cents FROM partner WHERE id = ?;")
                              : Db::cached(conn, "SELECT credit_limit_cents FROM customer WHERE id = ? AND is_deleted = 0;");
        s->bind(1, partner >= 1 ? partner : input.partner_id);
        if (!s->step()) return;
        limit = s->i64(0);
    }
    if (limit < 1) return;

    // Every key of the merge family: a customer folded into this partner
    // still owes what its own entries say. Without a partner row the
    // customer's entries can only carry its C: key.
    const std::vector<std::string> keys = partner >= 1 ? partner_key_aliases(conn, "P:" + std::to_string(partner))
                                                       : std::vector<std::string>{"C:" + std::to_string(input.partner_id)};
    const int64_t used = open_receivables(conn, keys);
    // The document weighs what the customer will owe for it (tax included).
    const int64_t total = doc.total_owed_cents;
    const int64_t excess = checked_add(checked_add(used, total), -limit);
    if (excess <= 0) return;

    const std::string detail = "客户 " + doc.partner_name + " 信用额度 " + yuan_text(limit) + "，已占用 " +
                               yuan_text(used) + "，本次 " + yuan_text(total) + "，超出 " + yuan_text(excess);
    if (mode == "reject") throw AppError("CREDIT_LIMIT_EXCEEDED", "超出客户信用额度：" + detail);
    if (confirmed) {
        audit_write(conn, "credit_over_limit", "doc_header", doc_id, "", detail);
        return;
    }
    throw AppError("CREDIT_LIMIT_WARNING", "超出客户信用额度：" + detail);
}

} // namespace mirvel
