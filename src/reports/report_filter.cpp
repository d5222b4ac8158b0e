/*
 * Turns a request's query string into the ReportFilter that the report queries share, then adjusts
 * it to its use. parse_filter reads the raw values; page_filter caps the result for a JSON page,
 * while export_filter lifts the paging for a download. deep_page is separate arithmetic that lets
 * a reader approach a late page from the end.
 */
#include "reports/report_filter.h"

#include <httplib.h>

#include <algorithm>
#include <limits>

#include "core/error.h"
#include "documents/route_params.h"

namespace mirvel {

int32_t parse_int32_param(const httplib::Request& req, const char* name, int32_t fallback) {
    const int64_t value = parse_int_param(req, name, fallback);
    // Checked while still 64 bits wide: the cast below would otherwise turn 4294967297 into 1.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        throw AppError("INVALID_INPUT", std::string("参数格式不正确: ") + name);
    }
    return static_cast<int32_t>(value);
}

ReportFilter parse_filter(const httplib::Request& req) {
    ReportFilter f;
    f.from = param_or_empty(req, "from");
    f.to = param_or_empty(req, "to");
    f.item_id = parse_int_param(req, "item_id", 0);
    f.warehouse_id = parse_int_param(req, "warehouse_id", 0);
    f.customer_id = parse_int_param(req, "customer_id", 0);
    f.supplier_id = parse_int_param(req, "supplier_id", 0);
    f.salesperson_id = parse_int_param(req, "salesperson_id", 0);
    f.limit = parse_int32_param(req, "limit", f.limit);
    f.offset = parse_int32_param(req, "offset", 0);
    if (f.offset < 0) f.offset = 0;
    return f;
}

ReportFilter page_filter(ReportFilter filter) {
    if (filter.limit <= 0 || filter.limit > kReportPageMax) filter.limit = kReportPageMax;
    return filter;
}

DeepPage deep_page(int64_t limit, int64_t offset, int64_t total) {
    DeepPage d;
    if (limit <= 0 || offset <= 0 || total < 0 || offset <= total / 2) return d;
    d.from_end = true;
    const int64_t after = total - offset;  // rows from the offset to the end
    // With 1000 rows and limit 100, offset 850 gives limit 100 after skipping 50 from the end;
    // offset 950 gives 50 after skipping none. From offset 1000 on the limit is 0, meaning no rows
    // here, unlike in ReportFilter.
    d.limit = std::clamp<int64_t>(after, 0, limit);
    d.offset = std::max<int64_t>(after - limit, 0);
    return d;
}

ReportFilter export_filter(ReportFilter filter) {
    filter.limit = 0;
    filter.offset = 0;
    return filter;
}

} // namespace mirvel
