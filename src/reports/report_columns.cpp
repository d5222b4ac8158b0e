#include "reports/report_columns.h"

#include <nlohmann/json.hpp>

#include "documents/quantity.h"

namespace mirvel {

namespace {

constexpr std::string_view kNone = "—";

} // namespace

void put_json_value(JsonText& out, std::string_view key, const CellValue& v) {
    switch (v.kind) {
        case CellValue::Kind::number: out.number(key, v.number); return;
        case CellValue::Kind::text: out.string(key, v.text); return;
        case CellValue::Kind::flag: out.boolean(key, v.number != 0); return;
        case CellValue::Kind::none: out.null(key); return;
    }
}

void set_json_member(nlohmann::json& object, const char* key, const CellValue& v) {
    switch (v.kind) {
        case CellValue::Kind::number: object[key] = v.number; return;
        case CellValue::Kind::text: object[key] = std::string(v.text); return;
        case CellValue::Kind::flag: object[key] = v.number != 0; return;
        case CellValue::Kind::none: object[key] = nullptr; return;
    }
}

TableCell table_cell(TableCell::Kind kind, const CellValue& v) {
    switch (v.kind) {
        case CellValue::Kind::number:
            return kind == TableCell::Kind::integer ? TableCell::integer(v.number) : TableCell::money(v.number);
        case CellValue::Kind::text:
            // A figure column holding a text (a blank) writes it as it is.
            if (kind == TableCell::Kind::integer || kind == TableCell::Kind::money) return TableCell::plain(v.text);
            return TableCell{kind, v.text, 0};
        case CellValue::Kind::flag:
            return TableCell::plain(v.number != 0 ? "true" : "false");
        case CellValue::Kind::none:
            break;
    }
    return TableCell::plain(kNone);
}

CellValue quantity_value(int64_t qty, std::string& scratch) {
    scratch = qty_text(qty);
    return CellValue::of(std::string_view(scratch));
}

} // namespace mirvel
