// Opening stock: one approved other receipt ("OTH_IN", category "OPENING")
// per warehouse through the document engine, so the stock enters the ledger
// and the balances at the given cost like any receipt. The check refuses
// what the engine would (a disabled warehouse or item, a quantity finer than
// the item's unit, 0 decimals without unit, a price or an amount past the
// bounds of documents, a receipt whose totals would pass them), and all
// documents and the audit row are written in one transaction: a refusal
// posts nothing and the kind stays importable.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/money.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "documents/valuation.h"
#include "importexport/import_backup.h"
#include "importexport/opening_import.h"
#include "importexport/sheet_codes.h"

namespace mirvel {

namespace {

struct WarehouseRef {
    int64_t id = 0;
    bool enabled = true;
};

struct ItemRef {
    int64_t id = 0;
    bool enabled = true;
    int64_t decimals = 0;  // of its unit as the engine counts them: 0 without a unit
    int64_t tax_rate_bp = 0;  // its own rate, which the receipt's lines take
};

// One warehouse's receipt: the engine holds its totals, as every line's,
// to kMaxAmountCents, without and with tax.
struct WarehouseGroup {
    int64_t warehouse_id = 0;
    std::vector<DocLineInput> lines;
    int64_t amount_cents = 0;
    int64_t owed_cents = 0;
};

int64_t step_of(int64_t decimals) {
    static constexpr int64_t kStep[] = {10000, 1000, 100, 10, 1};
    return kStep[decimals < 0 ? 0 : decimals > 4 ? 4 : decimals];
}

} // namespace

OpeningReport import_stock(Db& db, const SheetTable& sheet, const ColumnMap& columns, std::string_view file_name,
                           const std::filesystem::path& backup_dir) {
    ImportPhases phases("stock 期初");
    phases.rows(sheet.rows.size());
    OpeningReport report;
    std::vector<WarehouseGroup> groups;
    std::string blocker;
    db.read([&](sqlite3* conn) {
        blocker = business_blocker(conn, OpeningKind::stock);
        if (!blocker.empty()) return;
        CodeLookup<WarehouseRef> warehouses;
        {
            Stmt s(conn, "SELECT id, code, status FROM warehouse WHERE is_deleted = 0;");
            while (s.step()) warehouses.add(s.text(1), WarehouseRef{s.i64(0), s.i64(2) != 0});
        }
        CodeLookup<ItemRef> items;
        {
            Stmt s(conn,
                   "SELECT i.id, i.code, i.status, COALESCE(u.qty_decimals, 0), i.tax_rate_bp FROM item i LEFT JOIN "
                   "unit u ON u.id = i.unit_id WHERE i.is_deleted = 0;");
            while (s.step()) items.add(s.text(1), ItemRef{s.i64(0), s.i64(2) != 0, s.i64(3), s.i64(4)});
        }
        std::unordered_map<std::string, int32_t> seen;
        std::unordered_map<int64_t, size_t> group_of;
        for (const SheetRow& row : sheet.rows) {
            long_number_problems(row, columns, {"仓库编码", "商品编码"}, report.errors);
            const std::string warehouse_code = columns.cell(row, "仓库编码");
            const std::string item_code = columns.cell(row, "商品编码");
            const std::string qty_cell = columns.cell(row, "数量");
            const std::string cost_cell = columns.cell(row, "成本单价（元）");
            const auto problem = [&](const char* column, std::string reason) {
                report.errors.push_back(OpeningIssue{row.row, column, std::move(reason)});
            };
            const std::optional<WarehouseRef> warehouse = named_live(
                warehouses, warehouse_code, "仓库不存在或已删除：", [&](std::string r) { problem("仓库编码", std::move(r)); });
            if (!warehouse) continue;
            if (!warehouse->enabled) {
                problem("仓库编码", "仓库已停用：" + warehouse_code);
                continue;
            }
            const std::optional<ItemRef> item = named_live(
                items, item_code, "商品不存在或已删除：", [&](std::string r) { problem("商品编码", std::move(r)); });
            if (!item) continue;
            if (!item->enabled) {
                problem("商品编码", "商品已停用：" + item_code);
                continue;
            }
            const std::optional<int64_t> qty = parse_qty(qty_cell, 4);
            if (!qty || *qty <= 0) {
                problem("数量", "应为大于 0 的数量，最多 4 位小数");
                continue;
            }
            if (*qty % step_of(item->decimals) != 0) {
                problem("数量", "数量精度超出该商品计量单位的小数位");
                continue;
            }
            if (cost_cell.empty()) {
                problem("成本单价（元）", "成本单价必填，不能用 0 代替");
                continue;
            }
            int64_t price = 0;
            if (!parse_signed_money(cost_cell, price) || price < 0) {
                problem("成本单价（元）", "应为不小于 0 的金额，最多两位小数");
                continue;
            }
            if (price > kMaxUnitPriceCents) {
                problem("成本单价（元）", kAmountOutOfRange);
                continue;
            }
            const std::string key = std::to_string(warehouse->id) + ":" + std::to_string(item->id);
            const auto [first, fresh] = seen.emplace(key, row.row);
            if (!fresh) {
                problem("商品编码", "同一仓库同一商品与第 " + std::to_string(first->second) + " 行重复");
                continue;
            }
            // The row's amount, and its receipt's totals, as the engine
            // reckons them: past the bound the row is refused here, before
            // any backup. Both factors are bounded, so 128 bits hold them.
            const __int128 rounded = (static_cast<__int128>(*qty) * price + 5000) / 10000;
            auto [slot, added] = group_of.emplace(warehouse->id, groups.size());
            if (added) groups.push_back(WarehouseGroup{warehouse->id, {}, 0, 0});
            WarehouseGroup& group = groups[slot->second];
            const bool fits = rounded <= kMaxAmountCents;
            const LineAmounts amounts =
                fits ? line_amounts(*qty, price, item->tax_rate_bp, false) : LineAmounts{};
            if (!fits || amounts.owed_cents() > kMaxAmountCents ||
                group.amount_cents + amounts.amount_cents > kMaxAmountCents ||
                group.owed_cents + amounts.owed_cents() > kMaxAmountCents) {
                seen.erase(first);
                problem("成本单价（元）", kAmountOutOfRange);
                continue;
            }
            group.amount_cents += amounts.amount_cents;
            group.owed_cents += amounts.owed_cents();
            DocLineInput line;
            line.item_id = item->id;
            line.qty = *qty;
            line.price_cents = price;
            line.tax_rate_bp = -1;
            line.price_includes_tax = false;
            group.lines.push_back(line);
        }
    });
    phases.checked();
    if (!blocker.empty()) return opening_blocked(OpeningKind::stock, blocker);
    if (!report.errors.empty()) return report;

    report.backup = backup_before_import(db, OpeningKind::stock, backup_dir);
    phases.backed_up();
    const std::string audit_name = opening_audit_file_name(file_name, "库存期初.xlsx");
    const DocumentEngine engine(db, "warn");
    const std::string date = audit_stamp().at.substr(0, 10);
    const std::string batch = random_hex(8);
    blocker = write_unless_blocked(db, OpeningKind::stock, [&](sqlite3* conn) {
        report.inserted = 0;
        report.doc_nos.clear();
        int32_t documents = 0;
        for (const WarehouseGroup& group : groups) {
            if (group.lines.empty()) continue;
            DocInput input;
            input.doc_type = "OTH_IN";
            input.warehouse_id = group.warehouse_id;
            input.doc_date = date;
            input.partner = "期初导入";
            input.biz_category = "OPENING";
            input.request_id = "opening-stock-" + batch + "-" + std::to_string(++documents);
            input.lines = group.lines;
            const SavedDoc saved = engine.save_and_approve_on(conn, input, false);
            report.doc_nos.push_back(saved.doc_no);
            report.inserted += static_cast<int32_t>(group.lines.size());
        }
        audit_write(conn, "import", "opening_stock", 0, audit_name,
                    "库存期初导入 " + std::to_string(report.inserted) + " 行，生成 " +
                        std::to_string(report.doc_nos.size()) + " 张期初入库单");
    });
    phases.written();
    if (!blocker.empty()) return opening_blocked(OpeningKind::stock, blocker);
    return report;
}

} // namespace mirvel
