/*
 * Converts report cell values to JSON members, and quantities to text cells that view a string
 * owned by the caller.
 */
#include "reports/report_columns.h"

#include <nlohmann/json.hpp>

#include "documents/quantity.h"

namespace mirvel {

void set_json_member(nlohmann::json& object, const char* key, const CellValue& v) {
    switch (v.kind) {
        case CellValue::Kind::number: object[key] = v.number; return;
        case CellValue::Kind::text: object[key] = std::string(v.text); return;
        case CellValue::Kind::flag: object[key] = v.number != 0; return;
        case CellValue::Kind::none: object[key] = nullptr; return;
    }
}

// The returned cell views scratch, so read it before scratch is reused or destroyed.
CellValue quantity_value(int64_t qty, std::string& scratch) {
    scratch = qty_text(qty);
    return CellValue::of(std::string_view(scratch));
}

} // namespace mirvel
