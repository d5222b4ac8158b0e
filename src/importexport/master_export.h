// The export table of items, suppliers or customers, written row by row into
// a TableStream (CSV or XLSX) from one read snapshot, and the import
// template: the header row alone. Flags are written 是/否, credit limits in
// yuan and tax rates in per cent with two decimals; codes, barcodes, phone
// and tax numbers as text cells in text-formatted columns.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/table_stream.h"
#include "importexport/master_kind.h"

struct sqlite3;

namespace mirvel {

// Category id -> full path ("水果/柑橘") of every live category.
using CategoryPaths = std::unordered_map<int64_t, std::string>;

// The header row, then one row per live record by code, disabled ones
// included. `categories` serves items only.
void write_master_export(sqlite3* conn, MasterKind kind, const CategoryPaths& categories, TableStream& out);

// A template: one sheet holding the header row alone, its `text_columns`
// (1-based) formatted as text for what users will type there.
std::string template_xlsx(const std::string& sheet_name, const std::vector<std::string>& columns,
                          std::vector<size_t> text_columns);
// The kind's import template.
std::string master_template_xlsx(MasterKind kind);

} // namespace mirvel
