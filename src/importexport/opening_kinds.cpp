// See opening_kinds.h.
#include "importexport/opening_kinds.h"

#include "core/db.h"

namespace mirvel {

namespace {

constexpr const char* kStockBlocked = "已有库存流水或已审核单据，不能导入库存期初";
constexpr const char* kEntriesBlocked = "已有应收应付台账或已审核单据，不能导入应收应付期初";
constexpr const char* kFundBlocked = "已有收付款记录或已导入过资金账户期初，不能重复导入";

// An approved document other than an opening stock receipt.
constexpr const char* kApprovedBusiness =
    "doc_header WHERE status = 'APPROVED' AND NOT (doc_type = 'OTH_IN' AND biz_category = 'OPENING')";

// Whether any row matches: the first one found answers, so a large ledger
// is not counted through.
bool counts(sqlite3* conn, const std::string& from_where) {
    // from_where is pasted into the statement, so callers must pass fixed text, never input.
    // EXISTS yields one row holding 0 or 1, even for an empty table.
    Stmt s(conn, "SELECT EXISTS (SELECT 1 FROM " + from_where + ");");
    return s.step() && s.i64(0) >= 1;
}

} // namespace

std::string opening_key(OpeningKind kind) {
    switch (kind) {
        case OpeningKind::stock: return "stock";
        case OpeningKind::receivable: return "receivable";
        case OpeningKind::payable: return "payable";
        case OpeningKind::fund: return "fund";
    }
    return "stock";
}

std::string opening_label(OpeningKind kind) {
    switch (kind) {
        case OpeningKind::stock: return "库存期初";
        case OpeningKind::receivable: return "应收期初";
        case OpeningKind::payable: return "应付期初";
        case OpeningKind::fund: return "资金账户期初";
    }
    return "库存期初";
}

std::vector<std::string> opening_columns(OpeningKind kind) {
    switch (kind) {
        case OpeningKind::stock: return {"仓库编码", "商品编码", "数量", "成本单价（元）"};
        case OpeningKind::receivable: return {"客户编码", "金额（元）", "业务日期", "到期日期"};
        case OpeningKind::payable: return {"供应商编码", "金额（元）", "业务日期", "到期日期"};
        case OpeningKind::fund: return {"账户编码", "期初余额（元）"};
    }
    return {};
}

std::vector<std::string> opening_required_columns(OpeningKind kind) {
    std::vector<std::string> columns = opening_columns(kind);
    // Keeps the first three names and drops 到期日期, which works only while that column stays last
    // and the list has four entries.
    if (kind == OpeningKind::receivable || kind == OpeningKind::payable) columns.resize(3);
    return columns;
}

std::vector<size_t> opening_text_columns(OpeningKind kind) {
    if (kind == OpeningKind::stock) return {1, 2};
    return {1};
}

std::optional<OpeningKind> opening_kind_from(std::string_view key) {
    for (OpeningKind kind : kOpeningKinds) {
        // Comparing with opening_key keeps both directions in step. An unknown key such as "Stock"
        // finds nothing here, although opening_key itself falls back to "stock".
        if (key == opening_key(kind)) return kind;
    }
    return std::nullopt;
}

std::string business_blocker(sqlite3* conn, OpeningKind kind) {
    switch (kind) {
        case OpeningKind::stock:
            // The ledger rows posted by an earlier stock import refuse a second one here; the next
            // check would not, because kApprovedBusiness leaves opening receipts out.
            if (counts(conn, "stock_ledger")) return kStockBlocked;
            if (counts(conn, kApprovedBusiness)) return kStockBlocked;
            return "";
        case OpeningKind::receivable:
        case OpeningKind::payable: {
            const std::string direction = kind == OpeningKind::receivable ? "1" : "-1";
            // Looks at the kind's own direction only, so imported receivables still leave payables
            // open, and the other way round.
            if (counts(conn, "ar_ap_entry WHERE opening = 1 AND direction = " + direction)) {
                return kEntriesBlocked;
            }
            // Ordinary entries have no direction filter: one of either side closes both kinds.
            if (counts(conn, "ar_ap_entry WHERE opening = 0")) return kEntriesBlocked;
            // Opening stock receipts are excepted, so approving them does not by itself trip this
            // check.
            if (counts(conn, kApprovedBusiness)) return kEntriesBlocked;
            return "";
        }
        case OpeningKind::fund:
            if (counts(conn, "settlement")) return kFundBlocked;
            // A fund import only updates existing accounts, so its audit row is what shows that it
            // took place. Removing that row would open the kind again, provided settlement is
            // empty.
            if (counts(conn, "audit_log WHERE entity = 'opening_fund' AND action = 'import'")) {
                return kFundBlocked;
            }
            return "";
    }
    return "";
}

std::string opening_blocker(const Db& db, OpeningKind kind) {
    std::string blocker;
    // The answer holds only for the moment of this read, so a writer must ask again in its own
    // transaction, as write_unless_blocked does.
    db.read([&](sqlite3* conn) { blocker = business_blocker(conn, kind); });
    return blocker;
}

std::string opening_blocker_column(OpeningKind kind) {
    switch (kind) {
        case OpeningKind::stock: return "库存期初";
        case OpeningKind::fund: return "资金账户期初";
        // Receivables and payables share this name, as they share their blocker text.
        default: return "期初";
    }
}

std::string opening_blocker_reason(const std::string& blocker) {
    return blocker + "；如需重来请清空数据目录重建后再导入";
}

} // namespace mirvel
