// Downloads streamed from a database snapshot: a CSV or XLSX table whose rows
// are stepped from a statement straight into the chunked answer, through one
// reused buffer (core/table_stream.h). Reports and the audit export use it.
//
// The producer runs inside the content provider, after the status line and
// headers are out, on a read-only connection of its own in one read
// transaction: it never holds a pooled reader or the writer. The answer ends
// cleanly only after the producer returned and the file was finished; any
// exception (a read error, the client gone) is logged and aborts the
// transfer, so the client sees a broken download, never a short file that
// looks whole. Check the request before calling this: once streaming has
// begun, no error answer can follow.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/table_stream.h"

struct sqlite3;

namespace httplib {
struct Response;
}

namespace mirvel {

class Db;
class DetachedRead;

using TableProducer = std::function<void(sqlite3* conn, TableStream& out)>;

// "text/csv; charset=utf-8" or the XLSX media type.
const char* table_content_type(TableFormat format);

// Status 200, the content type of `format`, Content-Disposition as given,
// and the body produced by `produce` (see above). `sheet_name` names the XLSX
// sheet, whose `text_columns` (1-based) are formatted as text. The Db must
// outlive the answer (it is the program's one Db).
void send_streamed_table(httplib::Response& res, const Db& db, TableFormat format, std::string sheet_name,
                         const std::string& content_disposition, TableProducer produce,
                         std::vector<size_t> text_columns = {});

// The same on a read transaction the handler opened and may already have read
// from (totals checked before answering): the producer reads the same
// snapshot. The transaction ends when the producer is done or the answer is
// dropped.
void send_streamed_table(httplib::Response& res, std::shared_ptr<DetachedRead> read, TableFormat format,
                         std::string sheet_name, const std::string& content_disposition, TableProducer produce,
                         std::vector<size_t> text_columns = {});

} // namespace mirvel
