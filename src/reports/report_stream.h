// Report answers written as JSON text part by part (http/streamed_json.h):
// rows read one by one from a statement, or rows a report has folded in
// memory, never the whole text at once.
#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_json.h"
#include "http/streamed_json.h"
#include "reports/report_columns.h"

namespace mirvel {

// Rows written per part.
inline constexpr int kRowsPerPart = 32;

// The array of `def`'s rows that `next` reads one by one (into the same
// row, false after the last).
template <class Row>
JsonPartWriter json_lines_writer(const ReportDef<Row>& def, std::function<bool(Row&)> next) {
    struct State {
        Row row{};
        RowScratch scratch;
        bool begun = false;
    };
    auto state = std::make_shared<State>();
    return [def = &def, next = std::move(next), state](JsonText& out) -> bool {
        if (!state->begun) {
            out.begin_array();
            state->begun = true;
        }
        for (int i = 0; i < kRowsPerPart; ++i) {
            if (!next(state->row)) {
                out.end_array();
                return false;
            }
            write_json_row(out, *def, state->row, state->scratch);
        }
        return true;
    };
}

// Rows of `rows` a few at a time: `before` writes what precedes the first
// row, `row` one row, `after` what follows the last.
template <class Rows, class Before, class WriteRow, class After>
JsonPartWriter json_held_rows_writer(std::shared_ptr<const Rows> rows, Before before, WriteRow row, After after) {
    size_t at = 0;
    bool begun = false;
    return [rows, before, row, after, at, begun](JsonText& out) mutable -> bool {
        if (!begun) {
            before(out);
            begun = true;
        }
        const size_t stop = std::min(rows->size(), at + kRowsPerPart);
        for (; at < stop; ++at) row(out, (*rows)[at]);
        if (at < rows->size()) return true;
        after(out);
        return false;
    };
}

// Rows a report has read and folded, and the members of the object that
// holds them (null: the answer is the array alone).
template <class Rows>
struct HeldRows {
    Rows rows;
    nlohmann::json members;
};

// The answer of `read`, called when the answer starts: the array of
// its rows, each written by `write_row(out, row, scratch)`, alone or as the
// member `rows_key` among the other members, in byte order of the names.
template <class Rows, class WriteRow>
void send_held_rows(httplib::Response& res, const char* rows_key, std::function<HeldRows<Rows>()> read,
                    WriteRow write_row) {
    send_json_stream(res, [&]() -> JsonPartWriter {
        auto held = std::make_shared<const HeldRows<Rows>>(read());
        auto scratch = std::make_shared<RowScratch>();
        const nlohmann::json* members = &held->members;
        const std::string key = rows_key ? rows_key : "";
        return json_held_rows_writer(
            std::shared_ptr<const Rows>(held, &held->rows),
            [members, key](JsonText& out) {
                if (members->is_null()) {
                    out.begin_array();
                    return;
                }
                out.begin_object();
                for (auto m = members->begin(); m != members->end() && m.key() < key; ++m) {
                    out.key(m.key()).value(json_text(m.value()));
                }
                out.key(key).begin_array();
            },
            [write_row, scratch](JsonText& out, const auto& row) { write_row(out, row, *scratch); },
            [members, key](JsonText& out) {
                out.end_array();
                if (members->is_null()) return;
                for (auto m = members->begin(); m != members->end(); ++m) {
                    if (m.key() > key) out.key(m.key()).value(json_text(m.value()));
                }
                out.end_object();
            });
    });
}

// The array of `def`'s rows that `read` returns (a container of Row).
template <class Row, class Read>
void send_json_rows(httplib::Response& res, const ReportDef<Row>& def, Read read) {
    using Rows = decltype(read());
    send_held_rows<Rows>(
        res, nullptr, [&read] { return HeldRows<Rows>{read(), nullptr}; },
        [def = &def](JsonText& out, const auto& row, RowScratch& scratch) {
            write_json_row(out, *def, static_cast<const Row&>(row), scratch);
        });
}

} // namespace mirvel
