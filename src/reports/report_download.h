// Report downloads. A report writes its file once, as rows of TableCells,
// into a TableStream (core/table_stream.h), which makes the CSV or the XLSX:
// the two files of one report carry the same rows and texts by construction.
//   - One-shot: the rows are already in memory; the file is built whole and
//     sent with its length (send_report_file).
//   - Streamed (the stock ledger, sales detail, purchase detail and fund
//     ledger): a CSV is written into the chunked answer while its rows are
//     stepped (send_csv_stream); an XLSX is written to a private temporary
//     file first and then sent with its length (build_xlsx_file,
//     send_xlsx_file). Both read their totals and rows from one read
//     transaction on a connection of their own.
// Cells that echo what users typed (names, codes, units, notes, the filter
// text) are TableCell::text, guarded against formulas in CSV; the system's
// own amounts, quantities, times, numbers and labels are TableCell::plain.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/table_stream.h"
#include "http/streamed_table.h"

namespace httplib {
struct Request;
struct Response;
}

namespace mirvel {

class Db;
class DetachedRead;

// The format switch: the first value of `format`, exactly "csv" or "xlsx".
bool csv_requested(const httplib::Request& req);
bool xlsx_requested(const httplib::Request& req);
// CSV, XLSX, or nothing for JSON; CSV is asked first.
std::optional<TableFormat> requested_format(const httplib::Request& req);

inline constexpr const char* kAmountNote = "金额单位为元，由整数分按 1 元 = 100 分换算并保留两位小数，无浮点误差";

// The five rows that head a report file: 报表 and the title, 筛选条件 and the
// filter text, 导出时间 and the local time, 金额说明 and the note, an empty row.
// Bytes of the filter text that are not UTF-8 become U+FFFD.
void write_preamble(TableStream& out, std::string_view title, std::string_view filter_text);

// "<prefix><YYYYMMDD>.csv" or ".xlsx".
std::string report_file_name(std::string_view prefix, TableFormat format);

// Status 200 with Content-Disposition "attachment; filename=\"<name>\"", the
// file's type and its length; the body is what `write` puts into the stream
// (the CSV's byte-order mark comes first). `sheet` names the XLSX sheet.
using ReportRows = std::function<void(TableStream& out)>;
void send_report_file(httplib::Response& res, TableFormat format, std::string_view sheet, std::string_view file_name,
                      const ReportRows& write);

// ---- streamed exports ----

// The buffer of a streamed CSV answer: the table stream, which hands its
// bytes to the answer in pieces.
using CsvStream = TableStream;

// At most two streamed exports run at once: each keeps a read transaction
// open (and with it old pages of the WAL) for as long as it lasts. A slot is
// held while its object lives; nullptr when both are taken.
std::shared_ptr<void> take_export_slot();
// How many slots are taken now.
int exports_running();
// 503 "EXPORT_BUSY", before any byte of a download.
void refuse_busy_export(httplib::Response& res);

// A chunked CSV answer whose body `produce` writes from the read transaction
// `read` after the handler returned; the slot is held until the answer ends.
// A failure once the answer has begun breaks the transfer (no closing
// chunk), never the process.
void send_csv_stream(httplib::Response& res, std::shared_ptr<DetachedRead> read, std::string_view file_name,
                     TableProducer produce, std::shared_ptr<void> slot);

// Writes the XLSX that `produce` makes into a private temporary file
// (xlsx_temp_dir, mode 0600), in one read transaction on a connection of its
// own, and returns its path; "" when the file could not be written (the
// partial file is gone). An exception of `produce` (a refusal, a database
// error) deletes the file and passes on.
std::string build_xlsx_file(const Db& db, std::string sheet, const TableProducer& produce);

// Sends the finished file with its length and deletes it: it is unlinked as
// soon as it is open, so nothing is left behind, also when the download is
// cancelled. A file that cannot be opened answers 500 "EXPORT_FAILED".
void send_xlsx_file(httplib::Response& res, std::string_view file_name, const std::string& path);

// 500 "EXPORT_FAILED" "导出文件生成失败".
void refuse_failed_export(httplib::Response& res);

// The two steps of a streamed download, on one read transaction: `prepare`
// reads what must hold before the answer starts (the totals, which may be
// refused with "AMOUNT_OVERFLOW"; the row count, "EXPORT_TOO_LARGE") and
// returns the producer that writes the file, preamble and rows included.
using ReportPrepare = std::function<TableProducer(sqlite3* conn)>;

// The streamed download of a paged report in `format`: takes a slot (or
// answers 503), runs `prepare` in the handler, so that its refusals are
// ordinary error answers sent before any byte of the file, then streams the
// CSV or builds and sends the XLSX.
void send_report_stream(httplib::Response& res, const Db& db, TableFormat format, std::string sheet,
                        std::string_view file_name, const ReportPrepare& prepare);

} // namespace mirvel
