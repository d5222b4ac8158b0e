// A report's columns, written once: per column its JSON member, its CSV and
// XLSX heading and cell kind, and its print key, label, type, alignment and
// width, with the outputs where it is absent marked. The JSON rows, the
// download rows and the printed rows (printing/print_report.cpp) are produced
// from the same list, so a column is one change.
// Totals, preambles and the answers' wrapping stay with each report: they
// differ between the outputs by design.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/table_cell.h"
#include "core/table_stream.h"
#include "reports/report_json.h"

namespace mirvel {

// One cell's value as a column gives it. `none` is an absent figure: null
// in JSON, "—" in downloads and print.
struct CellValue {
    enum class Kind : uint8_t { number, text, flag, none };
    Kind kind = Kind::none;
    int64_t number = 0;       // number, and flag (0 or 1)
    std::string_view text;    // text

    static CellValue of(int64_t n) { return {Kind::number, n, {}}; }
    static CellValue of(std::string_view s) { return {Kind::text, 0, s}; }
    static CellValue flag(bool b) { return {Kind::flag, b ? 1 : 0, {}}; }
    static CellValue none() { return {}; }
};

// The outputs a column appears in.
enum Output : uint8_t {
    kJson = 1,
    kDownload = 2,
    kPrint = 4,  // a cell of every printed row
    kAll = kJson | kDownload | kPrint,
};

// How a printed column is offered to templates. Width 0: the cell is in
// every printed row, but templates cannot show it.
struct PrintSpec {
    const char* type = "TEXT";  // "INTEGER", "TEXT", "MONEY" (cents) or "PERCENT"
    const char* align = "LEFT";  // "LEFT", "CENTER" or "RIGHT"
    int32_t width = 0;           // default width in mm
};

// The value of a column for one row. Text a column formats itself goes
// into `scratch`, which lives until the row is written.
template <class Row>
using ColumnValue = CellValue (*)(const Row& row, std::string& scratch);

template <class Row>
struct ReportColumn {
    const char* key;            // JSON member and print key
    const char* heading;        // download heading and print label; may be null outside downloads and print
    TableCell::Kind cell;       // kind of the download cell
    ColumnValue<Row> value;
    uint8_t outputs = kAll;
    PrintSpec print{};
    const char* print_key = nullptr;  // where the printed key differs from `key`
};

// What a report is: its title (the file's heading, sheet and print title),
// its print target (null: not printed) and its columns in download order.
// `print_order` lists print keys when the catalogue orders them otherwise.
template <class Row>
class ReportDef {
public:
    ReportDef(const char* title, const char* print_code, std::vector<ReportColumn<Row>> columns,
              std::vector<std::string_view> print_order = {})
        : title_(title), print_code_(print_code), columns_(std::move(columns)) {
        for (size_t i = 0; i < columns_.size(); ++i) {
            const ReportColumn<Row>& c = columns_[i];
            if (c.outputs & kJson) json_.push_back(i);
            if (c.outputs & kDownload) download_.push_back(i);
            if (c.outputs & kPrint) {
                print_cells_.push_back(i);
                if (c.print.width > 0) catalog_.push_back(i);
            }
        }
        // JSON members and printed cells are written in byte order of their
        // names, the order of every JSON object of the API.
        std::sort(json_.begin(), json_.end(),
                  [this](size_t a, size_t b) { return std::string_view(columns_[a].key) < columns_[b].key; });
        std::sort(print_cells_.begin(), print_cells_.end(),
                  [this](size_t a, size_t b) { return print_key(a) < print_key(b); });
        if (!print_order.empty()) {
            std::vector<size_t> ordered;
            for (std::string_view key : print_order) {
                for (size_t i : catalog_) {
                    if (print_key(i) == key) ordered.push_back(i);
                }
            }
            catalog_ = std::move(ordered);
        }
    }

    const char* title() const { return title_; }
    const char* print_code() const { return print_code_; }
    const std::vector<ReportColumn<Row>>& columns() const { return columns_; }
    std::string_view print_key(size_t i) const {
        return columns_[i].print_key ? columns_[i].print_key : columns_[i].key;
    }
    // Indexes of the columns, per output, in the order each writes them.
    const std::vector<size_t>& json_columns() const { return json_; }
    const std::vector<size_t>& download_columns() const { return download_; }
    const std::vector<size_t>& print_cells() const { return print_cells_; }
    const std::vector<size_t>& catalog_columns() const { return catalog_; }

private:
    const char* title_;
    const char* print_code_;
    std::vector<ReportColumn<Row>> columns_;
    std::vector<size_t> json_, download_, print_cells_, catalog_;
};

// A printed column as the catalogue offers it.
struct ReportPrintColumn {
    std::string_view key, label, type, align;
    int32_t width = 0;
};

template <class Row>
std::vector<ReportPrintColumn> report_print_columns(const ReportDef<Row>& def) {
    std::vector<ReportPrintColumn> out;
    for (size_t i : def.catalog_columns()) {
        const ReportColumn<Row>& c = def.columns()[i];
        out.push_back({def.print_key(i), c.heading, c.print.type, c.print.align, c.print.width});
    }
    return out;
}

// Scratch texts of one row, one per column, reused row after row.
struct RowScratch {
    std::vector<std::string> texts;
    std::vector<TableCell> cells;
    std::string& at(size_t i) {
        if (texts.size() <= i) texts.resize(i + 1);
        return texts[i];
    }
};

// ---- JSON ----

inline void put_json_value(JsonText& out, std::string_view key, const CellValue& v) {
    switch (v.kind) {
        case CellValue::Kind::number: out.number(key, v.number); return;
        case CellValue::Kind::text: out.string(key, v.text); return;
        case CellValue::Kind::flag: out.boolean(key, v.number != 0); return;
        case CellValue::Kind::none: out.null(key); return;
    }
}

void set_json_member(nlohmann::json& object, const char* key, const CellValue& v);

template <class Row>
void write_json_row(JsonText& out, const ReportDef<Row>& def, const Row& row, RowScratch& scratch) {
    out.begin_object();
    for (size_t i : def.json_columns()) {
        const ReportColumn<Row>& c = def.columns()[i];
        put_json_value(out, c.key, c.value(row, scratch.at(i)));
    }
    out.end_object();
}

// The JSON rows of `rows` as an array.
template <class Row, class Rows>
void write_json_rows(JsonText& out, const ReportDef<Row>& def, const Rows& rows) {
    RowScratch scratch;
    out.begin_array();
    for (const auto& r : rows) write_json_row(out, def, static_cast<const Row&>(r), scratch);
    out.end_array();
}

// The same members put into a JSON object, for answers built as a tree.
template <class Row>
void fill_json_row(nlohmann::json& object, const ReportDef<Row>& def, const Row& row) {
    std::string scratch;
    for (size_t i : def.json_columns()) {
        const ReportColumn<Row>& c = def.columns()[i];
        set_json_member(object, c.key, c.value(row, scratch));
    }
}

// The same as an object of its own (`Json` is nlohmann::json, complete
// where this is used).
template <class Row, class Json = nlohmann::json>
Json json_row(const ReportDef<Row>& def, const Row& row) {
    Json object = Json::object();
    fill_json_row(object, def, row);
    return object;
}

// ---- downloads ----

// The download cell of a value: a figure column holding a text (a blank)
// writes it as it is; an absent figure is "—".
inline TableCell table_cell(TableCell::Kind kind, const CellValue& v) {
    switch (v.kind) {
        case CellValue::Kind::number:
            return kind == TableCell::Kind::integer ? TableCell::integer(v.number) : TableCell::money(v.number);
        case CellValue::Kind::text:
            if (kind == TableCell::Kind::integer || kind == TableCell::Kind::money) return TableCell::plain(v.text);
            return TableCell{kind, v.text, 0};
        case CellValue::Kind::flag:
            return TableCell::plain(v.number != 0 ? "true" : "false");
        case CellValue::Kind::none:
            break;
    }
    return TableCell::plain("—");
}

template <class Row>
void write_header_row(TableStream& out, const ReportDef<Row>& def) {
    std::vector<TableCell> cells;
    for (size_t i : def.download_columns()) cells.push_back(TableCell::plain(def.columns()[i].heading));
    out.header_row(cells);
}

// Appends the row's download cells to `cells`; their texts live in
// `scratch` until it writes the next row.
template <class Row>
void append_table_cells(std::vector<TableCell>& cells, const ReportDef<Row>& def, const Row& row,
                        RowScratch& scratch) {
    for (size_t i : def.download_columns()) {
        const ReportColumn<Row>& c = def.columns()[i];
        cells.push_back(table_cell(c.cell, c.value(row, scratch.at(i))));
    }
}

template <class Row>
void write_table_row(TableStream& out, const ReportDef<Row>& def, const Row& row, RowScratch& scratch) {
    scratch.cells.clear();
    append_table_cells(scratch.cells, def, row, scratch);
    out.row(std::span<const TableCell>(scratch.cells));
}

template <class Row, class Rows>
void write_table_rows(TableStream& out, const ReportDef<Row>& def, const Rows& rows) {
    RowScratch scratch;
    for (const auto& r : rows) write_table_row(out, def, static_cast<const Row&>(r), scratch);
}

// ---- column values ----

// qty_text into `scratch`.
CellValue quantity_value(int64_t qty, std::string& scratch);
// A text made by the caller, kept in `scratch`.
inline CellValue kept(std::string text, std::string& scratch) {
    scratch = std::move(text);
    return CellValue::of(std::string_view(scratch));
}

// Values read straight from a member of the row (or of a base of it).
template <class Row>
struct Field {
    template <auto M>
    static CellValue text(const Row& r, std::string&) {
        return CellValue::of(std::string_view(r.*M));
    }
    template <auto M>
    static CellValue number(const Row& r, std::string&) {
        return CellValue::of(static_cast<int64_t>(r.*M));
    }
    template <auto M>
    static CellValue flag(const Row& r, std::string&) {
        return CellValue::flag(r.*M);
    }
    // A quantity in thousandths as its decimal text.
    template <auto M>
    static CellValue qty(const Row& r, std::string& s) {
        return quantity_value(r.*M, s);
    }
};

} // namespace mirvel
