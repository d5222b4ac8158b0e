// A JSON array answered row by row from one database snapshot, for list
// routes whose whole answer can be far larger than anyone should hold in
// memory. The bytes are those json_ok gives the same array: compact, members
// in byte order, invalid UTF-8 replaced.
//
// It opens the snapshot and reads the first rows. A list that ends within
// the bytes any answer may read ahead (http/large_answers.h) is answered at
// once. A longer one may be large: it takes a slot of its client address
// and a place before it reads on, waiting its turn while none is free and
// refused with "SERVER_BUSY" when the wait runs out, then reads ahead up to
// the size of a large answer. A list that ends within it gives the slot back
// and is answered as json_ok answers, with its length; a longer one goes out
// chunked from the same snapshot. An error before the first row is answered as any error is;
// after it, the transfer breaks without its last chunk, so a client never
// takes a cut list for a whole one.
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
