// The sheets of items, suppliers and customers: each kind's key word, label,
// header names in sheet order, the columns an import needs, and the columns
// that hold codes and numbers a spreadsheet program must keep as text.
// Pure functions of the kind.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "importexport/master_kind.h"

namespace mirvel {

// "item", "supplier", "customer": names the import template and the backup tag.
std::string master_key(MasterKind kind);
// "商品", "供应商", "客户": the sheet name of every file written for the kind.
std::string master_label(MasterKind kind);
std::vector<std::string> master_columns(MasterKind kind);
std::vector<std::string> master_required_columns(MasterKind kind);
// 1-based positions of the code, barcode, phone and tax-number columns.
std::vector<size_t> master_text_columns(MasterKind kind);

// "是" for enabled, "否" for disabled.
inline const char* flag_text(bool enabled) { return enabled ? "是" : "否"; }

} // namespace mirvel
