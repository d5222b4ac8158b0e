// See table_stream.h.
#include "core/table_stream.h"

#include "core/csv.h"
#include "core/error.h"
#include "core/xlsx_writer.h"

namespace mirvel {

namespace {

// A CSV goes to the reader in pieces of at least 256 KiB (the last one
// aside); an XLSX's deflated bytes in pieces of 64 KiB.
constexpr size_t kCsvChunk = 262144;
constexpr size_t kXlsxChunk = 65536;

} // namespace

TableStream::TableStream(TableFormat format, std::string sheet_name, Sink sink, std::vector<size_t> text_columns)
    : format_(format), sink_(std::move(sink)), chunk_(format == TableFormat::csv ? kCsvChunk : kXlsxChunk) {
    // The spare quarter takes the row that carries the buffer past chunk_, usually without a
    // reallocation: 327680 bytes for CSV.
    buffer_.reserve(chunk_ + chunk_ / 4);
    if (format_ == TableFormat::xlsx) {
        xlsx_ = std::make_unique<XlsxDeflateStream>(std::move(sheet_name), 1, std::move(text_columns));
        xlsx_->begin(buffer_);
    } else {
        buffer_.append(kCsvBom);
    }
}

// Defined here, where XlsxDeflateStream is a complete type, as unique_ptr needs to delete it. It
// does not call finish(), so a dropped stream stays unfinished.
TableStream::~TableStream() = default;

// Exactly kXlsxMaxRows rows pass, as in write_row; CSV has no limit.
void check_xlsx_rows(TableFormat format, int64_t rows) {
    if (format == TableFormat::xlsx && rows > static_cast<int64_t>(kXlsxMaxRows)) {
        throw AppError("EXPORT_TOO_LARGE", kXlsxTooLargeMessage);
    }
}

void TableStream::row(std::span<const TableCell> cells) { write_row(cells, false); }

void TableStream::header_row(std::span<const TableCell> cells) { write_row(cells, true); }

void TableStream::write_row(std::span<const TableCell> cells, bool header) {
    if (finished_) throw AppError("EXPORT_FAILED", "导出文件生成失败");
    if (xlsx_) {
        // Checked before formatting, so a refused row leaves nothing in the buffer.
        if (rows_ >= kXlsxMaxRows) throw AppError("EXPORT_TOO_LARGE", kXlsxTooLargeMessage);
        xlsx_->row(buffer_, cells, header);
    } else {
        csv_row(buffer_, cells);
    }
    ++rows_;
    if (buffer_.size() >= chunk_) flush();
}

void TableStream::finish() {
    if (finished_) return;
    if (xlsx_) xlsx_->finish(buffer_);
    // Set before the flush: if the sink refuses the last piece, a repeated finish() returns
    // without ending the file twice.
    finished_ = true;
    flush();
}

void TableStream::flush() {
    if (buffer_.empty()) return;
    // A refused piece is not counted in bytes_ and stays in the buffer.
    if (!sink_(buffer_)) throw AppError("EXPORT_ABORTED", "下载已中断");
    bytes_ += buffer_.size();
    buffer_.clear();  // keeps its capacity
}

} // namespace mirvel
