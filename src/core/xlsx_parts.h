// Pieces the XLSX writers share (the stored and the deflated archive): the
// fixed parts, row XML and ZIP little-endian fields. Internal to core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/table_cell.h"

namespace mirvel::xlsx_parts {

inline constexpr size_t kFlushThreshold = 65536;
// A 32-bit field holding all ones means "see ZIP64", which we never write.
inline constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;
inline constexpr const char* kSheetEntry = "xl/worksheets/sheet1.xml";
inline constexpr std::string_view kWorksheetSuffix = "</sheetData></worksheet>";

std::string worksheet_prefix(std::span<const size_t> text_columns);
// Cell styles of styles.xml beyond the text ones: money "0.00", quantities
// with 0 to 4 decimals, fractions as "0.0%".
inline constexpr int kMoneyStyle = 2;
inline constexpr int kPercentStyle = 8;
// The style of a quantity text's number ("0", "0.0", ... "0.0000"), or -1
// when the text is not a plain decimal number (it is then written as text).
int quantity_style(std::string_view text);
// "12.3%" as the fraction "0.123"; false for any other text.
bool percent_fraction(std::string_view text, std::string& fraction);
void cells_row_xml(std::string& out, uint64_t index, std::span<const TableCell> cells, bool header);
uint32_t crc_of(std::string_view bytes, uint32_t crc = 0);
void put16(std::string& out, uint32_t v);
void put32(std::string& out, uint32_t v);
// Entries 1 to 5 of the archive; the worksheet comes last.
std::vector<std::pair<std::string, std::string>> fixed_parts(const std::string& sheet_name);
// An archive past the 32-bit ZIP limits: the export fails as a whole.
[[noreturn]] void export_too_large();

// The temporary files (xlsx_temp_files.cpp). True while no directory was set:
// the per-user default in a shared place is then held to be ours alone.
bool temp_dir_is_default();
// Makes `dir` when missing. Strict: a real directory (not a link), owned by
// this user, closed to others; otherwise any directory will do.
bool ensure_private_dir(const std::filesystem::path& dir, bool strict);
// Creates "mirvel-xlsx-<16 hex><suffix>" in dir, private and new. Returns the
// descriptor, or -1 with `path` empty.
int create_temp_file(const std::filesystem::path& dir, const char* suffix, std::string& path);

} // namespace mirvel::xlsx_parts
