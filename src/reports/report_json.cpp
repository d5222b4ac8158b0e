/*
 * Answers with JSON text that is already complete, moving it into the body and forbidding caches
 * to store it.
 */
#include "reports/report_json.h"

#include <httplib.h>

namespace mirvel {

void json_ok_text(httplib::Response& res, std::string text) {
    res.status = 200;
    res.body = std::move(text);  // what set_content would copy
    res.set_header("Content-Type", "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

} // namespace mirvel
