// A JSON array answered row by row from one database snapshot, for list
// routes whose whole answer can be far larger than anyone should hold in
// memory. The bytes are those json_ok gives the same array: compact, members
// in byte order, invalid UTF-8 replaced. It is written as any streamed JSON
// answer is (http/streamed_json.h): an error before the first row is
// answered as any error is; after it, the transfer breaks.
#pragma once
#include <functional>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace httplib {
struct Response;
}

namespace mirvel {

class Db;

// Puts the next row into `row`; false when there is none.
using JsonRowReader = std::function<bool(nlohmann::json& row)>;
// Prepares the rows on `conn`, which stays in its read transaction for as
// long as the reader is used.
using JsonRowSource = std::function<JsonRowReader(sqlite3* conn)>;

// Status 200, "application/json; charset=utf-8", "Cache-Control: no-store",
// and the array. Headers set on `res` afterwards go out with it. The Db
// must outlive the answer (it is the program's one Db).
void send_json_list(httplib::Response& res, const Db& db, JsonRowSource source);

} // namespace mirvel
