// The reports' JSON writing: rows written straight as text (http/json_text.h)
// and answered with the headers of json_ok.
#pragma once
#include <string>

#include "http/json_text.h"

namespace httplib {
struct Response;
}

namespace mirvel {

// 200 with JSON that is already text, with the headers of json_ok.
void json_ok_text(httplib::Response& res, std::string text);

} // namespace mirvel
