// A table written as a CSV or an XLSX file in pieces, for downloads that must
// not hold the whole file: rows are formatted into one reused buffer that is
// handed to the sink each time it reaches 256 KiB (CSV) or 64 KiB (XLSX), and
// once more at finish().
// A producer steps its rows straight from a statement into row(); memory stays
// flat whatever the row count.
//
// The sink returns false when the reader has gone; the stream then throws
// AppError "EXPORT_ABORTED" so that the producer stops. Any exception leaves
// the file unfinished: a streamed download built on this must abort the
// transfer rather than end it cleanly (http/streamed_table.h does).
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/table_cell.h"

namespace mirvel {

enum class TableFormat { csv, xlsx };

// Refuses an XLSX whose sheet would pass kXlsxMaxRows rows with AppError
// "EXPORT_TOO_LARGE" (400), before anything is written. `rows` counts every
// row of the file: preamble, headers, data and totals.
void check_xlsx_rows(TableFormat format, int64_t rows);

class XlsxDeflateStream;

class TableStream {
public:
    using Sink = std::function<bool(std::string_view bytes)>;

    // CSV begins with the byte-order mark; XLSX gets one sheet named
    // `sheet_name` (sanitised as XlsxSheet does) whose `text_columns`
    // (1-based) are formatted as text, so that what a user later types into
    // them (a code "001") stays text.
    TableStream(TableFormat format, std::string sheet_name, Sink sink, std::vector<size_t> text_columns = {});
    ~TableStream();
    TableStream(const TableStream&) = delete;
    TableStream& operator=(const TableStream&) = delete;

    // An XLSX sheet takes at most kXlsxMaxRows rows (xlsx_writer.h): one
    // more throws AppError "EXPORT_TOO_LARGE", since the file would not open.
    void row(std::span<const TableCell> cells);
    void row(std::initializer_list<TableCell> cells) { row(std::span<const TableCell>(cells.begin(), cells.size())); }
    // Bold and centred in XLSX; an ordinary record in CSV.
    void header_row(std::span<const TableCell> cells);
    void header_row(std::initializer_list<TableCell> cells) {
        header_row(std::span<const TableCell>(cells.begin(), cells.size()));
    }
    // Ends the file and hands the rest to the sink. Nothing may follow.
    void finish();

    uint64_t rows() const { return rows_; }
    uint64_t bytes() const { return bytes_; }  // handed to the sink so far

private:
    void write_row(std::span<const TableCell> cells, bool header);
    void flush();

    TableFormat format_;
    Sink sink_;
    std::unique_ptr<XlsxDeflateStream> xlsx_;
    std::string buffer_;
    size_t chunk_;  // the buffer goes to the sink once it holds this many bytes
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
    bool finished_ = false;
};

} // namespace mirvel
