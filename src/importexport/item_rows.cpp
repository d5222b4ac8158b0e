// See item_rows.h. The checks run in column order; a failing check adds its
// problem and the row's later checks still run, so one row may report
// several problems. A code repeated in the sheet is not looked up again, so
// its row counts as a new item.
#include "importexport/item_rows.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mirvel {

namespace {

constexpr const char* kFlagReason = "应为 是/否、1/0、TRUE/FALSE 或 启用/停用";

struct ItemChecker {
    const ColumnMap& columns;
    const UnitLookup& units;
    const CategoryLookup& categories;
    std::vector<ImportIssue>& errors;
    const std::unordered_set<int64_t>* planned_live;
    // Code without its edge blanks -> the stored items with it (several:
    // codes told apart only by those blanks).
    std::unordered_map<std::string, std::vector<const ItemRecord*>> by_code;
    std::unordered_map<std::string_view, std::string> barcode_owner;  // barcode -> item code, trimmed
    std::unordered_map<std::string, int32_t> codes_seen;
    std::unordered_map<std::string, int32_t> barcodes_seen;

    void problem(int32_t row, const char* column, std::string reason) {
        errors.push_back(ImportIssue{row, column, std::move(reason)});
    }

    void index(const std::vector<ItemRecord>& items) {
        by_code.reserve(items.size());
        barcode_owner.reserve(items.size());
        for (const ItemRecord& item : items) {
            std::string code = trim_edge_blanks(item.code);
            by_code[code].push_back(&item);
            if (!item.barcodes.empty()) {
                for (const std::string& b : item.barcodes) barcode_owner.emplace(b, code);
            } else if (!item.barcode.empty()) {
                barcode_owner.emplace(item.barcode, code);
            }
        }
    }

    void check_code(const SheetRow& row, ItemPlan& plan) {
        plan.code = columns.cell(row, "商品编码");
        if (plan.code.empty()) {
            problem(plan.row, "商品编码", "不能为空");
            return;
        }
        const auto [seen, first] = codes_seen.emplace(plan.code, plan.row);
        if (!first) {
            problem(plan.row, "商品编码", "与第 " + std::to_string(seen->second) + " 行重复");
            return;
        }
        const auto stored = by_code.find(plan.code);
        if (stored == by_code.end()) return;
        if (stored->second.size() > 1) {
            problem(plan.row, "商品编码", ambiguous_code_reason(plan.code));
            return;
        }
        const ItemRecord* record = stored->second.front();
        if (record->is_deleted) {
            problem(plan.row, "商品编码", deleted_record_reason(planned_live, record->id));
        } else {
            plan.existing = record;
        }
    }

    void check_unit(const SheetRow& row, ItemPlan& plan) {
        const std::string cell = columns.cell(row, "计量单位");
        if (cell.empty()) {
            if (!plan.existing) problem(plan.row, "计量单位", "新增商品时不能为空");
            return;
        }
        // The item's own unit text as stored (a free text among them) stays.
        if (plan.existing && cell == plan.existing->unit) return;
        const std::vector<size_t>* found = nullptr;
        const auto coded = units.by_code.find(cell);
        if (const auto named = units.by_name.find(cell); named != units.by_name.end()) {
            // A name several units share: the export wrote the code, which
            // may itself read like that name.
            if (named->second.size() > 1 && coded != units.by_code.end() && coded->second.size() == 1) {
                found = &coded->second;
            } else if (named->second.size() > 1) {
                problem(plan.row, "计量单位", "单位名称不唯一，请改为填写单位编码");
                return;
            } else {
                found = &named->second;
            }
        } else if (coded != units.by_code.end()) {
            if (coded->second.size() > 1) {
                problem(plan.row, "计量单位", "单位编码不唯一");
                return;
            }
            found = &coded->second;
        }
        if (!found) {
            problem(plan.row, "计量单位", "单位「" + cell + "」不存在");
            return;
        }
        const gen::UnitRow& unit = units.units[found->front()];
        plan.unit_id = unit.id;
        plan.unit_name = unit.name;
    }

    void check_barcodes(const SheetRow& row, ItemPlan& plan) {
        const std::string cell = columns.cell(row, "条码");
        if (cell.empty()) return;
        std::vector<std::string> planned;
        std::unordered_set<std::string> in_cell;
        bool failed = false;
        for (const std::string& piece : barcode_pieces(cell)) {
            const bool held = plan.existing && std::find(plan.existing->barcodes.begin(), plan.existing->barcodes.end(),
                                                         piece) != plan.existing->barcodes.end();
            if (!held) {
                if (std::optional<std::string> reason = cell_text_problem(piece, nullptr, TextRule::barcode)) {
                    problem(plan.row, "条码", std::move(*reason));
                    failed = true;
                    continue;
                }
            }
            if (!in_cell.insert(piece).second) {
                problem(plan.row, "条码", "同一行条码重复：" + piece);
                failed = true;
                continue;
            }
            const auto owner = barcode_owner.find(piece);
            if (owner != barcode_owner.end() && owner->second != plan.code) {
                problem(plan.row, "条码", "条码已被商品 " + std::string(owner->second) + " 占用：" + piece);
                failed = true;
                continue;
            }
            const auto [seen, first] = barcodes_seen.emplace(piece, plan.row);
            if (!first) {
                problem(plan.row, "条码", "与第 " + std::to_string(seen->second) + " 行重复：" + piece);
                failed = true;
                continue;
            }
            planned.push_back(piece);
        }
        if (!failed && !planned.empty()) plan.barcodes = std::move(planned);
    }

    ItemPlan check(const SheetRow& row) {
        ItemPlan plan;
        plan.row = row.row;
        long_number_problems(row, columns, {"商品编码", "条码"}, errors);
        check_code(row, plan);

        const ItemRecord* stored = plan.existing;
        const auto check_text = [&](const char* column, const std::string& value, const std::string* current,
                                    TextRule rule) {
            if (std::optional<std::string> reason = cell_text_problem(value, current, rule)) {
                problem(plan.row, column, std::move(*reason));
            }
        };
        // The code names the record: a stored one is never refused here.
        if (!plan.code.empty() && !stored) check_text("商品编码", plan.code, nullptr, TextRule::code);
        std::string name = columns.cell(row, "商品名称");
        if (name.empty()) {
            if (!plan.existing) problem(plan.row, "商品名称", "新增商品时不能为空");
        } else {
            check_text("商品名称", name, stored ? &stored->name : nullptr, TextRule::name);
            plan.name = std::move(name);
        }
        std::string spec = columns.cell(row, "规格");
        if (!spec.empty()) {
            check_text("规格", spec, stored ? &stored->spec : nullptr, TextRule::long_text);
            plan.spec = std::move(spec);
        }

        check_unit(row, plan);

        switch (parse_bool(columns.cell(row, "启用"))) {
            case CellFlag::absent: break;
            case CellFlag::yes: plan.status = true; break;
            case CellFlag::no: plan.status = false; break;
            case CellFlag::refused: problem(plan.row, "启用", kFlagReason); break;
        }

        const std::string path = columns.cell(row, "分类路径");
        if (!path.empty()) {
            const auto found = categories.by_path.find(path);
            if (categories.shared_paths.count(path) != 0) {
                problem(plan.row, "分类路径", "分类路径「" + path + "」对应多个分类，请先在商品分类中改名");
            } else if (found == categories.by_path.end()) {
                problem(plan.row, "分类路径", "分类路径「" + path + "」不存在，请先在商品分类中建好");
            } else {
                plan.category_id = found->second;
            }
        }

        check_barcodes(row, plan);

        const std::string tax = columns.cell(row, "税率%");
        if (!tax.empty()) {
            int64_t bp = 0;
            if (!parse_scaled_decimal(tax, bp) || bp > 10000) {
                problem(plan.row, "税率%", "应为 0–100 的百分数，最多两位小数");
            } else {
                plan.tax_rate_bp = bp;
            }
        }
        return plan;
    }
};

} // namespace

std::vector<std::string> barcode_pieces(std::string_view cell) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= cell.size()) {
        size_t bar = cell.find('|', start);
        if (bar == std::string_view::npos) bar = cell.size();
        std::string piece = trim_text(cell.substr(start, bar - start));
        start = bar + 1;
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return pieces;
}

SheetKeys item_sheet_keys(const SheetTable& sheet, const ColumnMap& columns) {
    SheetKeys keys;
    std::unordered_set<std::string> codes;
    std::unordered_set<std::string> barcodes;
    for (const SheetRow& row : sheet.rows) {
        std::string code = columns.cell(row, "商品编码");
        if (!code.empty() && codes.insert(code).second) keys.codes.push_back(std::move(code));
        for (std::string& piece : barcode_pieces(columns.cell(row, "条码"))) {
            if (barcodes.insert(piece).second) keys.barcodes.push_back(std::move(piece));
        }
    }
    return keys;
}

std::vector<std::string> partner_sheet_codes(const SheetTable& sheet, const ColumnMap& columns) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const SheetRow& row : sheet.rows) {
        std::string code = columns.cell(row, "编码");
        if (!code.empty() && seen.insert(code).second) out.push_back(std::move(code));
    }
    return out;
}

std::vector<ItemPlan> validate_items(const SheetTable& sheet, const ColumnMap& columns,
                                     const std::vector<ItemRecord>& items, const UnitLookup& units,
                                     const CategoryLookup& categories, std::vector<ImportIssue>& errors,
                                     const std::unordered_set<int64_t>* planned_live) {
    ItemChecker checker{columns, units, categories, errors, planned_live, {}, {}, {}, {}};
    checker.index(items);
    std::vector<ItemPlan> plans;
    plans.reserve(sheet.rows.size());
    for (const SheetRow& row : sheet.rows) plans.push_back(checker.check(row));
    return plans;
}

} // namespace mirvel
