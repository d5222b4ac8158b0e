// XLSX writer: a workbook of exactly one worksheet, packed as a ZIP archive of
// six stored (uncompressed) entries, with inline strings and three cell
// styles. No timestamps, properties or random data go into a file, so the
// same rows always give the same bytes, from either writer:
//   - XlsxSheet holds every row in memory and build() returns the file;
//   - XlsxStreamWriter writes the worksheet XML to a private temporary file as
//     rows arrive and finish() assembles the archive into a second one.
// A third writer, XlsxDeflateStream, packs the same parts deflated and front
// to back for streamed downloads (table_stream.h); its bytes differ, its
// cells do not.
// No ZIP64: every part and the whole file stay below 4 GiB.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/table_cell.h"

namespace mirvel {

// Text goes into the sheet escaped, without the control bytes XML forbids,
// and with U+FFFD for each byte that is not well-formed UTF-8 (a spreadsheet
// program would otherwise drop the rest of the sheet).
struct XlsxCell {
    int32_t kind = 0;   // 0 text, 1 integer, 2 money, 3 quantity
    std::string value;  // as written: text unescaped, integer decimal, money yuan "-12.34"

    static XlsxCell text(std::string value);
    static XlsxCell integer(int64_t value);
    // A quantity's decimal text ("12.5"), shown as a number with as many
    // decimals as the text has; any other text stays text.
    static XlsxCell quantity(std::string text);
    // Yuan with exactly two decimals, shown with the number format "0.00".
    static XlsxCell money(int64_t cents);
};

// The name a sheet gets: * / : ? [ \ ] become spaces, an empty name becomes
// "报表", a name longer than spreadsheet programs allow (31 UTF-16 units: 31
// characters, a character beyond U+FFFF counting twice) is cut at a character
// boundary and then loses its trailing spaces.
std::string sanitize_sheet_name(std::string name);

class XlsxSheet {
public:
    explicit XlsxSheet(std::string name);

    void add_text_row(std::initializer_list<std::string> cells);
    void add_text_row(std::vector<std::string> cells);
    void add_header_row(std::initializer_list<std::string> cells);  // bold, centred
    void add_header_row(std::vector<std::string> cells);
    void add_row(std::initializer_list<XlsxCell> cells);
    void add_row(const std::vector<XlsxCell>& cells);

    // The whole file. Throws AppError "EXPORT_FAILED" only when the file
    // would need ZIP64 (4 GiB); the sheet is left unchanged.
    std::string build() const;

    const std::string& name() const { return name_; }
    size_t row_count() const { return rows_.size(); }

private:
    std::string name_;
    std::vector<std::vector<XlsxCell>> rows_;
    std::vector<bool> header_rows_;
};

// Where streaming writers put their temporary files when not told otherwise.
// Unset, it is "mirvel-xlsx-<uid>" under the system temp dir, kept private to
// this user (mode 0700); an empty path restores that default.
void set_xlsx_temp_dir(const std::filesystem::path& dir);
std::filesystem::path xlsx_temp_dir();

// Rows a worksheet holds at most; a file with more is refused by
// spreadsheet programs.
inline constexpr uint64_t kXlsxMaxRows = 1048576;
// The refusal of a longer sheet (AppError "EXPORT_TOO_LARGE").
inline constexpr const char* kXlsxTooLargeMessage = "导出行数超过 XLSX 工作表上限（1048576 行），请改用 CSV 导出";

// A new file "mirvel-xlsx-<16 hex><suffix>" in xlsx_temp_dir() (made private
// when missing), opened for writing with mode 0600 and O_EXCL. Returns the
// descriptor, or -1 with `path` empty. The caller closes and deletes it.
int create_xlsx_temp_file(const char* suffix, std::string& path);

// Deletes the "mirvel-xlsx-*" files in xlsx_temp_dir() unchanged for longer
// than `max_age`: what an export left when its process ended mid-way.
// Younger files may belong to another server of the same user that is
// exporting now, so they stay. Returns how many were deleted.
int remove_stale_xlsx_temp_files(std::chrono::seconds max_age);

class XlsxStreamWriter {
public:
    // `temp_dir` empty: xlsx_temp_dir(). The worksheet file is created there
    // with mode 0600 and O_EXCL; when that fails the writer starts closed.
    explicit XlsxStreamWriter(std::string name, std::filesystem::path temp_dir = {});
    ~XlsxStreamWriter();
    XlsxStreamWriter(const XlsxStreamWriter&) = delete;
    XlsxStreamWriter& operator=(const XlsxStreamWriter&) = delete;

    void add_text_row(std::initializer_list<std::string> cells);
    void add_text_row(std::vector<std::string> cells);
    void add_header_row(std::initializer_list<std::string> cells);
    void add_header_row(std::vector<std::string> cells);
    void add_row(std::initializer_list<XlsxCell> cells);
    void add_row(const std::vector<XlsxCell>& cells);
    // Raw worksheet XML, under the same rules as a row.
    void append_raw(const std::string& xml);

    // True while rows are accepted: false for good after a failed write and
    // after finish(). Callers feeding many rows check it to stop early.
    bool good() const { return ok_; }

    // Path of the finished archive (the caller owns and deletes it), or ""
    // on any failure and on every call after the first. The worksheet file is
    // gone after a success; after a failure the destructor removes it.
    std::string finish();

private:
    void append_row(const std::vector<XlsxCell>& cells, bool header);
    void flush_pending();
    void close_sheet_fd();

    std::string name_;
    std::filesystem::path dir_;
    std::string sheet_path_;  // empty once finish() succeeded
    std::string pending_;
    uint32_t crc_ = 0;        // running CRC-32 of the bytes written so far
    uint64_t bytes_written_ = 0;
    uint64_t row_count_ = 0;
    bool ok_ = false;
    int fd_ = -1;
};

// A one-sheet XLSX file written front to back with deflated entries, for
// downloads streamed while their rows are read. The worksheet's local header
// carries no sizes (a data descriptor follows its data), so nothing is held
// back but one buffer of row XML and the deflater's window. Bytes are
// appended to the caller's string, which the caller may empty at any time.
// Cells and styles are those of XlsxSheet; only the packing differs.
class XlsxDeflateStream {
public:
    // level: zlib's 1 (fastest) to 9. `text_columns` (1-based) get the text
    // number format for the whole column, cells to come included.
    explicit XlsxDeflateStream(std::string sheet_name, int level = 1, std::vector<size_t> text_columns = {});
    ~XlsxDeflateStream();
    XlsxDeflateStream(const XlsxDeflateStream&) = delete;
    XlsxDeflateStream& operator=(const XlsxDeflateStream&) = delete;

    // The five fixed parts and the worksheet's local header.
    void begin(std::string& out);
    void row(std::string& out, std::span<const TableCell> cells, bool header = false);
    // The rest of the worksheet, its data descriptor and the central
    // directory. Throws AppError "EXPORT_FAILED" when the file would need
    // ZIP64 (4 GiB); so may row().
    void finish(std::string& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace mirvel
