// The filter shared by the report queries, and its reading from a request's
// query string. Printing fills one in by hand; a default-constructed filter
// selects everything and pages 200 rows.
#pragma once
#include <cstdint>
#include <string>

namespace httplib {
struct Request;
}

namespace mirvel {

struct ReportFilter {
    std::string from;            // first day (YYYY-MM-DD as sent, not checked); empty: no lower bound
    std::string to;              // last day, inclusive, same form; empty: no upper bound
    int64_t item_id = 0;         // 0: every item
    int64_t warehouse_id = 0;    // 0: every warehouse
    int64_t customer_id = 0;     // 0: every customer; else its whole merge family (partner_family.h)
    int64_t supplier_id = 0;     // 0: every supplier; else its whole merge family
    int64_t salesperson_id = 0;  // an employee; 0: everyone
    int32_t flow = 0;            // stock ledger only: +1 inbound, -1 outbound, 0 both
    std::string biz_category;    // the document's business category code; empty: all
    int32_t limit = 200;         // page size of the paged reports; 0 or less: every row
    int32_t offset = 0;          // rows skipped before the page; never negative
};

// The largest page a JSON answer serves: a request for no limit or for more
// gets this many rows (downloads and in-process callers are not bounded).
inline constexpr int32_t kReportPageMax = 5000;

// from, to, the five ids, limit and offset from the query string (the first
// value of a repeated name). An empty value counts as absent. A number that
// is not wholly a decimal integer in its field's range is refused with
// AppError "INVALID_INPUT" "参数格式不正确: <name>"; a negative offset reads 0.
// flow and biz_category are left to the routes that use them.
ReportFilter parse_filter(const httplib::Request& req);

// The filter of one JSON page: a limit of 0 or less, or above
// kReportPageMax, becomes kReportPageMax.
ReportFilter page_filter(ReportFilter filter);

// The filter of a full export: every matching row (limit and offset 0).
ReportFilter export_filter(ReportFilter filter);

// A page past the middle of `total` rows, read from the other end: the same
// rows in the opposite order are `limit` rows after skipping `offset`, so
// a reader steps over fewer rows. `from_end` is false for a page in the
// first half, an unpaged read or an unknown total (negative).
struct DeepPage {
    bool from_end = false;
    int64_t limit = 0;
    int64_t offset = 0;
};
DeepPage deep_page(int64_t limit, int64_t offset, int64_t total);

// A 32-bit query parameter under the rules of parse_filter.
int32_t parse_int32_param(const httplib::Request& req, const char* name, int32_t fallback);

} // namespace mirvel
