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

#include "importexport/sheet_codes.h"
#include "masterdata/item_barcodes.h"

namespace mirvel {

namespace {

constexpr const char* kFlagReason = "应为 是/否、1/0、TRUE/FALSE 或 启用/停用";

// One checker serves a whole sheet. index must run before the first row, and check must then see
// the rows in sheet order, because codes_seen and barcodes_seen carry what earlier rows claimed
// into the later ones. validate_items fills the fields by position, so a field moved here has to
// move there too.
struct ItemChecker {
    const ColumnMap& columns;
    const UnitLookup& units;
    const CategoryLookup& categories;
    std::vector<ImportIssue>& errors;
    const std::unordered_set<int64_t>* planned_live;
    CodeIndex<ItemRecord> codes;  // the stored items by code
    std::unordered_map<std::string, int32_t> codes_seen;
    // Barcode trimmed -> the codes (trimmed) of the items holding it: several
    // where stored barcodes are alike once trimmed.
    std::unordered_map<std::string, std::vector<std::string>> barcode_owners;
    // Maps a barcode to the sheet row that first claimed it, the row a repeat message names. A
    // piece enters only after its other checks have passed, so a refused piece does not make a
    // later row look like a repeat.
    std::unordered_map<std::string, int32_t> barcodes_seen;  // trimmed

    void problem(int32_t row, const char* column, std::string reason) {
        errors.push_back(ImportIssue{row, column, std::move(reason)});
    }

    void index(const std::vector<ItemRecord>& items) {
        barcode_owners.reserve(items.size());
        for (const ItemRecord& item : items) {
            const std::string code = trim_code(item.code);
            // Adds the item's trimmed code once per barcode, so an item storing both "A1" and "
            // A1" is listed as a single owner under the key "A1".
            const auto own = [&](const std::string& barcode) {
                std::vector<std::string>& owners = barcode_owners[trim_code(barcode)];
                if (std::find(owners.begin(), owners.end(), code) == owners.end()) owners.push_back(code);
            };
            // The item's own barcode field counts only when its list is empty, the same fallback
            // the export uses to fill the cell.
            if (!item.barcodes.empty()) {
                for (const std::string& b : item.barcodes) own(b);
            } else if (!item.barcode.empty()) {
                own(item.barcode);
            }
        }
    }

    // Tries the item's own unit text, then unit names, then unit codes. unit_id and unit_name are
    // set together on the last lines, so every early return leaves both absent and the stored unit
    // untouched.
    void check_unit(const SheetRow& row, ItemPlan& plan) {
        const std::string cell = columns.cell(row, "计量单位");
        if (cell.empty()) {
            if (!plan.existing) problem(plan.row, "计量单位", "新增商品时不能为空");
            return;
        }
        // The item's own unit text as stored (a free text among them) stays,
        // also where the sheet lost the blanks at its ends.
        if (plan.existing && cell == trim_text(plan.existing->unit)) return;
        const std::vector<size_t>* found = nullptr;
        const auto coded = units.by_code.find(cell);
        if (const auto named = units.by_name.find(cell); named != units.by_name.end()) {
            // A name several units share: the export wrote the code, which
            // may itself read like that name.
            if (named->second.size() > 1 && coded != units.by_code.end() && coded->second.size() == 1) {
                // With two units both named "A" whose codes are "A" and "B", the cell "A" matches
                // two names but one code, so the unit coded "A" is taken.
                found = &coded->second;
            } else if (named->second.size() > 1) {
                problem(plan.row, "计量单位", "单位名称不唯一，请改为填写单位编码");
                return;
            } else {
                // A name held by one unit wins over another unit's code that reads the same,
                // because the export writes the name in that case.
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
        // The lookups hold positions in units.units, and lists of several entries were turned away
        // above, so the front entry is the only candidate.
        const gen::UnitRow& unit = units.units[found->front()];
        plan.unit_id = unit.id;
        plan.unit_name = unit.name;
    }

    // Each piece passes the text rule, then repeats within the cell, then other items' barcodes,
    // then earlier rows. It stops at its first problem while the remaining pieces are still
    // checked. One bad piece leaves plan.barcodes absent, so a list is planned whole or not at
    // all.
    void check_barcodes(const SheetRow& row, ItemPlan& plan) {
        std::vector<std::string> planned;
        BarcodeRepeats in_cell;
        bool failed = false;
        // Owners are stored under trimmed codes, so this one is trimmed as well; otherwise an item
        // could be reported as holding its own barcode against itself.
        const std::string own_code = trim_code(plan.code);
        // The raw cell is split because a stored barcode may have blanks at its ends, and the byte
        // comparison below would miss it once they were gone.
        for (const std::string& raw : barcode_pieces(columns.raw_cell(row, "条码"))) {
            // A barcode the item holds byte for byte stays as stored; any
            // other piece is trimmed and may not be another item's.
            const bool held = plan.existing && std::find(plan.existing->barcodes.begin(), plan.existing->barcodes.end(),
                                                         raw) != plan.existing->barcodes.end();
            const std::string piece = held ? raw : trim_code(raw);
            if (!held) {
                if (std::optional<std::string> reason = cell_text_problem(piece, nullptr, TextRule::barcode)) {
                    problem(plan.row, "条码", std::move(*reason));
                    failed = true;
                    continue;
                }
            }
            if (!in_cell.add(piece, held)) {
                problem(plan.row, "条码", "同一行条码重复：" + piece);
                failed = true;
                continue;
            }
            const std::string key = trim_code(piece);
            // A held barcode skips this test: stored barcodes of two items may be alike once
            // trimmed, and an untouched export of them must not be refused.
            if (const auto owners = barcode_owners.find(key); !held && owners != barcode_owners.end()) {
                const auto other = std::find_if(owners->second.begin(), owners->second.end(),
                                                [&](const std::string& code) { return code != own_code; });
                if (other != owners->second.end()) {
                    problem(plan.row, "条码", "条码已被商品 " + *other + " 占用：" + piece);
                    failed = true;
                    continue;
                }
            }
            // emplace leaves an existing entry alone, so when rows 5, 8 and 9 name one barcode and
            // row 5 claimed it, rows 8 and 9 both report row 5. A claim stands even if another
            // piece of its row fails.
            const auto [seen, first] = barcodes_seen.emplace(key, plan.row);
            if (!first) {
                problem(plan.row, "条码", "与第 " + std::to_string(seen->second) + " 行重复：" + piece);
                failed = true;
                continue;
            }
            planned.push_back(piece);
        }
        // The list as stored changes nothing, and is not written again.
        if (failed || planned.empty() || (plan.existing && planned == plan.existing->barcodes)) return;
        plan.barcodes = std::move(planned);
    }

    // The code is matched first because the later checks depend on plan.existing and plan.code.
    // The plan comes back even when the row has problems, with the failed parts possibly absent,
    // so the caller has to consult errors before writing anything.
    ItemPlan check(const SheetRow& row) {
        ItemPlan plan;
        plan.row = row.row;
        long_number_problems(row, columns, {"商品编码", "条码"}, errors);
        plan.existing = check_sheet_code(codes, columns.raw_cell(row, "商品编码"), plan.row, "商品编码", plan.code,
                                         codes_seen, errors, planned_live);

        const ItemRecord* stored = plan.existing;
        const auto check_text = [&](const char* column, const std::string& value, const std::string* current,
                                    TextRule rule) {
            if (std::optional<std::string> reason = cell_text_problem(value, current, rule)) {
                problem(plan.row, column, std::move(*reason));
            }
        };
        // The code names the record: a stored one is never refused here.
        if (!plan.code.empty() && !stored) check_text("商品编码", plan.code, nullptr, TextRule::code);
        // The text rule is applied only to a changed name, so a stored name that breaks the rule
        // does not block an import that leaves it as it is.
        std::string name = columns.cell(row, "商品名称");
        if (name.empty()) {
            if (!plan.existing) problem(plan.row, "商品名称", "新增商品时不能为空");
        } else if (cell_changes(name, stored ? &stored->name : nullptr)) {
            check_text("商品名称", name, nullptr, TextRule::name);
            plan.name = std::move(name);
        }
        // A blank cell means no change, so an import cannot clear a stored spec; for a new item a
        // blank is accepted too, unlike the name.
        std::string spec = columns.cell(row, "规格");
        if (!spec.empty() && cell_changes(spec, stored ? &stored->spec : nullptr)) {
            check_text("规格", spec, nullptr, TextRule::long_text);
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
            // shared_paths is asked before this result is used, so a path that stands for several
            // categories is refused even if by_path has an entry for it.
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
            // Hundredths of a percent are basis points: "13" gives 1300, "100" gives 10000 and
            // passes, "100.01" gives 10001 and is refused. The parser already refuses signs, so no
            // lower bound is tested.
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
    // The last piece sets start to one past the size, which ends the loop. An empty cell or a
    // trailing bar still gets a pass, yielding an empty piece that is dropped: "A1||B2|" gives
    // "A1" and "B2".
    while (start <= cell.size()) {
        size_t bar = cell.find('|', start);
        if (bar == std::string_view::npos) bar = cell.size();
        std::string piece(cell.substr(start, bar - start));
        start = bar + 1;
        if (!trim_code(piece).empty()) pieces.push_back(std::move(piece));
    }
    return pieces;
}

// The barcodes are gathered as well as the codes because a barcode may belong to an item whose
// code is not in the sheet; unless that item is loaded, check_barcodes cannot see the conflict.
SheetKeys item_sheet_keys(const SheetTable& sheet, const ColumnMap& columns) {
    SheetKeys keys;
    std::unordered_set<std::string> codes;
    std::unordered_set<std::string> barcodes;
    for (const SheetRow& row : sheet.rows) {
        std::string code = trim_code(columns.raw_cell(row, "商品编码"));
        if (!code.empty() && codes.insert(code).second) keys.codes.push_back(std::move(code));
        for (const std::string& piece : barcode_pieces(columns.raw_cell(row, "条码"))) {
            std::string barcode = trim_code(piece);
            // No test for empty is needed here, since barcode_pieces drops pieces that trim to
            // nothing.
            if (barcodes.insert(barcode).second) keys.barcodes.push_back(std::move(barcode));
        }
    }
    return keys;
}

// Keeps the order of first appearance and skips rows without a code.
std::vector<std::string> partner_sheet_codes(const SheetTable& sheet, const ColumnMap& columns) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const SheetRow& row : sheet.rows) {
        std::string code = trim_code(columns.raw_cell(row, "编码"));
        if (!code.empty() && seen.insert(code).second) out.push_back(std::move(code));
    }
    return out;
}

// The plan at position i belongs to sheet.rows[i], rows with problems included. New problems are
// appended to errors, and what it already holds stays.
std::vector<ItemPlan> validate_items(const SheetTable& sheet, const ColumnMap& columns,
                                     const std::vector<ItemRecord>& items, const UnitLookup& units,
                                     const CategoryLookup& categories, std::vector<ImportIssue>& errors,
                                     const std::unordered_set<int64_t>* planned_live) {
    ItemChecker checker{columns, units, categories, errors, planned_live, CodeIndex<ItemRecord>(items), {}, {}, {}};
    checker.index(items);
    std::vector<ItemPlan> plans;
    plans.reserve(sheet.rows.size());
    for (const SheetRow& row : sheet.rows) plans.push_back(checker.check(row));
    return plans;
}

} // namespace mirvel
