// One page of a report that is read whole: a screen shows 100 rows of a
// year at 10,000 items, and should not carry megabytes to do it. Asked with
// "limit" (and "offset"), a route answers {"limit", "offset", "rows",
// "total", "totals"}: the page's rows, the count of every row and the sums
// of every row; without "limit" it answers as before.
#pragma once
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "reports/report_filter.h"
#include "reports/report_stream.h"

namespace mirvel {

struct PageAsk {
    int64_t limit = kReportPageMax;  // 1 to kReportPageMax
    int64_t offset = 0;              // never negative; past the end: no rows
};

// The page asked for, or nothing without "limit". A limit of 0 or less, or
// above kReportPageMax, reads kReportPageMax; a negative offset reads 0; a
// value that is not a whole number is refused as parse_filter refuses it.
inline std::optional<PageAsk> requested_page(const httplib::Request& req) {
    if (!req.has_param("limit")) return std::nullopt;
    const ReportFilter f = page_filter(parse_filter(req));
    return PageAsk{f.limit, f.offset};
}

// Sends `page`, the rows of the page `ask` out of `total` rows, with
// `totals` (an object of sums over every row); each row written by
// `write_row(out, row, scratch)`.
template <class Row, class WriteRow>
void send_page_rows(httplib::Response& res, PageAsk ask, std::vector<Row> page, int64_t total,
                    nlohmann::json totals, WriteRow write_row) {
    using Rows = std::vector<Row>;
    send_held_rows<Rows>(
        res, "rows",
        [&]() -> HeldRows<Rows> {
            nlohmann::json members = {
                {"limit", ask.limit}, {"offset", ask.offset}, {"total", total}, {"totals", std::move(totals)}};
            return HeldRows<Rows>{std::move(page), std::move(members)};
        },
        write_row);
}

// Sends the page `ask` of `rows` with `totals` (an object of sums over every
// row); each row written by `write_row(out, row, scratch)`.
template <class Row, class WriteRow>
void send_row_page(httplib::Response& res, PageAsk ask, std::vector<Row> rows, nlohmann::json totals,
                   WriteRow write_row) {
    const int64_t total = static_cast<int64_t>(rows.size());
    const size_t from = static_cast<size_t>(std::min(ask.offset, total));
    const size_t to = static_cast<size_t>(std::min(ask.offset + ask.limit, total));
    std::vector<Row> page(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                          std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
    send_page_rows<Row>(res, ask, std::move(page), total, std::move(totals), write_row);
}

// The same for rows written by their report definition.
template <class Row>
void send_def_page(httplib::Response& res, const ReportDef<Row>& def, PageAsk ask, std::vector<Row> rows,
                   nlohmann::json totals) {
    send_row_page<Row>(res, ask, std::move(rows), std::move(totals),
                       [d = &def](JsonText& out, const Row& row, RowScratch& scratch) {
                           write_json_row(out, *d, row, scratch);
                       });
}

} // namespace mirvel
