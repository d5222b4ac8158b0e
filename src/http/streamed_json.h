// A JSON answer written part by part from one database snapshot, for answers
// whose whole text can be far larger than anyone should hold in memory: the
// rows are written as text while they are read and handed on in pieces.
//
// What decides whether the answer is given at all (a missing record, totals
// that leave 64 bits) is read first, on the same snapshot, before any byte:
// such an error is answered as any error is. The answer is written ahead
// under the rules of large answers (http/large_answers.h): one that ends
// within the first bytes is sent at once; a longer one takes a slot of its
// client address and a place before it writes on, waiting its turn and
// refused with "SERVER_BUSY" when the wait runs out, then writes ahead up to
// the size of a large answer. One that ends within it gives the slot back
// and is answered with its length; a longer one goes out chunked from the
// same snapshot. An error after the first part breaks the transfer without
// its last chunk, so a client never takes a cut answer for a whole one.
#pragma once
#include <functional>

#include "http/json_text.h"

struct sqlite3;

namespace httplib {
struct Response;
}

namespace mirvel {

class Db;

// Writes the next part of the answer to `out` (a row or a few, or the end);
// false once the answer's last byte is written.
using JsonPartWriter = std::function<bool(JsonText& out)>;
// Reads on `conn` what must be known before the first byte, throwing to
// refuse the answer, and gives the writer, which may go on reading on
// `conn`: the connection stays in its read transaction until the writer
// has answered false.
using JsonAnswerSource = std::function<JsonPartWriter(sqlite3* conn)>;

// Status 200, "application/json; charset=utf-8", "Cache-Control: no-store",
// and the text. Headers set on `res` afterwards go out with it. The Db must
// outlive the answer (it is the program's one Db).
void send_json_stream(httplib::Response& res, const Db& db, JsonAnswerSource source);

// The same for an answer whose rows are read whole first (a summary folded
// in memory): `source` reads them and gives the writer.
using JsonAnswerMaker = std::function<JsonPartWriter()>;
void send_json_stream(httplib::Response& res, JsonAnswerMaker source);

} // namespace mirvel
