// The checks of an item sheet's rows: code (matched to stored codes as
// sheet_codes.h says), name, unit (the item's own text, else by name, then
// by code), category path, barcodes (within the cell, against every stored
// item, deleted ones included, and across the sheet), tax rate and flag.
// A text cell equal to the stored value once both are trimmed keeps it.
// Every problem is collected, never thrown; one plan comes back per row.
// Reads no database: everything is looked up in what the caller loaded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/xlsx_reader.h"
#include "importexport/import_common.h"
#include "importexport/master_records.h"

namespace mirvel {

// What one item row will write. An optional field is present only when its
// cell was filled and passed; an absent one keeps the stored value (update)
// or the new row's default (insert).
struct ItemPlan {
    int32_t row = 0;
    std::string code;
    const ItemRecord* existing = nullptr;  // the live item of this code; none for a new one
    std::optional<std::string> name;
    std::optional<std::string> spec;
    std::optional<int64_t> unit_id;        // with unit_name, both or neither
    std::optional<std::string> unit_name;
    std::optional<int64_t> category_id;
    std::optional<std::vector<std::string>> barcodes;  // cleaned, in cell order, none repeated
    std::optional<int64_t> tax_rate_bp;    // 0 to 10000
    std::optional<bool> status;
};

// The pieces of a barcode cell split at "|", as written; those that are
// empty once trimmed (trim_code) left out.
std::vector<std::string> barcode_pieces(std::string_view cell);

// What an item sheet names: its codes and barcodes trimmed (trim_code), each
// once. The stored items to load for the check are those (load_items).
struct SheetKeys {
    std::vector<std::string> codes;
    std::vector<std::string> barcodes;
};
SheetKeys item_sheet_keys(const SheetTable& sheet, const ColumnMap& columns);
// The codes of a supplier or customer sheet trimmed, each once.
std::vector<std::string> partner_sheet_codes(const SheetTable& sheet, const ColumnMap& columns);

// The plans point into `items`, which must outlive them. `planned_live`: the
// ids of the records an earlier check of the same sheet found live, so that
// one deleted since is named as such; none on the first check.
std::vector<ItemPlan> validate_items(const SheetTable& sheet, const ColumnMap& columns,
                                     const std::vector<ItemRecord>& items, const UnitLookup& units,
                                     const CategoryLookup& categories, std::vector<ImportIssue>& errors,
                                     const std::unordered_set<int64_t>* planned_live = nullptr);

} // namespace mirvel
