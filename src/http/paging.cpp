/*
 * Turns the query's paging parameters into a RowWindow, where a limit of -1 means none.
 */
#include "http/paging.h"

#include <httplib.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace mirvel {

namespace {

// Absent or empty: `fallback`. Otherwise decimal digits only, within 64 bits.
int64_t non_negative(const httplib::Request& req, const char* name, int64_t fallback) {
    const std::string text = req.has_param(name) ? req.get_param_value(name) : std::string();
    if (text.empty()) return fallback;
    int64_t value = 0;
    for (char c : text) {
        // The bound is tested before multiplying, so nothing overflows: after 922337203685477580 a
        // 7 still fits and gives INT64_MAX, while an 8 is refused because (INT64_MAX - 8) / 10 is
        // one less.
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
            throw AppError("INVALID_INPUT", std::string("参数格式不正确: ") + name);
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

RowWindow row_window(const httplib::Request& req) {
    RowWindow w;
    w.limit = non_negative(req, "limit", -1);
    if (w.limit == 0) w.limit = -1;
    w.offset = non_negative(req, "offset", 0);
    return w;
}

} // namespace mirvel
