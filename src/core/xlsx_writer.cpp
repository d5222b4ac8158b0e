// XLSX writer: fixed parts, row XML, the stored ZIP container and the
// streaming writer. See xlsx_writer.h; the deflating stream is in
// xlsx_deflate.cpp, the streaming writer's temporary files in
// xlsx_temp_files.cpp.
#include "core/xlsx_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "core/error.h"
#include "core/xlsx_parts.h"

namespace mirvel {

using namespace xlsx_parts;

namespace {

// Every XML part built here starts with this declaration, and nothing may precede it: XML allows
// the declaration only at the very first byte.
constexpr std::string_view kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kDocRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

constexpr size_t kCopyChunk = 65536;

// Joins the views in order into one new string. The views need to live only for the call, so
// literals and temporaries both work.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// Built once on first use and then shared; initialisation of a function-local static is
// thread-safe. The Override part names must match the entry names in the archive, so renaming a
// part in fixed_parts means changing it here too.
const std::string& content_types_xml() {
    static const std::string s = cat(
        {kXmlDecl, "<Types xmlns=\"", kContentTypesNs,
         "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>"});
    return s;
}

const std::string& root_rels_xml() {
    static const std::string s =
        cat({kXmlDecl, "<Relationships xmlns=\"", kPackageRelNs, "\"><Relationship Id=\"rId1\" Type=\"", kDocRelNs,
             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
    return s;
}

// Targets are relative to the xl/ folder, unlike those in root_rels_xml, which start at the
// package root. rId1 is the id workbook_xml puts on its one sheet element; the two must stay equal
// or the workbook loses its worksheet.
const std::string& workbook_rels_xml() {
    static const std::string s =
        cat({kXmlDecl, "<Relationships xmlns=\"", kPackageRelNs, "\"><Relationship Id=\"rId1\" Type=\"", kDocRelNs,
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"", kDocRelNs,
             "/styles\" Target=\"styles.xml\"/></Relationships>"});
    return s;
}

// A cell's s="n" is the 0-based position of an xf inside cellXfs: 0 plain, 1 bold and centred for
// headers, 2 the "0.00" format. row_xml, cells_row_xml and quantity_style write these positions as
// numbers, so add new formats at the end and raise the count; inserting one in the middle restyles
// existing cells.
const std::string& styles_xml() {
    static const std::string s = cat(
        {kXmlDecl, "<styleSheet xmlns=\"", kMainNs,
         "\"><numFmts count=\"5\"><numFmt numFmtId=\"164\" formatCode=\"0.00\"/>"
         "<numFmt numFmtId=\"165\" formatCode=\"0.0\"/><numFmt numFmtId=\"166\" formatCode=\"0.000\"/>"
         "<numFmt numFmtId=\"167\" formatCode=\"0.0000\"/><numFmt numFmtId=\"168\" formatCode=\"0.0%\"/>"
         "</numFmts>"
         "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
         "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border/></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"9\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" "
         "applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>"
         "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         // 3: the text format "@" for codes and their columns.
         "<xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         // 4 to 7: quantities with 0, 1, 3 and 4 decimals (2 shares the money
         // style); 8: fractions as percentages.
         "<xf numFmtId=\"1\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "<xf numFmtId=\"167\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "<xf numFmtId=\"168\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
         "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" "
         "defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>"});
    return s;
}

// Opens sheetData and leaves it open: rows are appended straight after, and kWorksheetSuffix has
// to follow the last one.
const std::string& worksheet_prefix() {
    static const std::string s =
        cat({kXmlDecl, "<worksheet xmlns=\"", kMainNs,
             "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
             "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>"});
    return s;
}

// Length (2 to 4) of the well-formed UTF-8 sequence at text[i], whose first
// byte is 0x80 or above; 0 when it is malformed (stray continuation byte,
// overlong form, surrogate, beyond U+10FFFF, cut short) or is U+FFFE or
// U+FFFF, which XML 1.0 does not allow either.
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t len = 0;
    // Range allowed for the second byte. Four lead bytes narrow it: E0 needs A0 or more (below is
    // overlong), ED at most 9F (above are surrogates), F0 at least 90 (overlong again), F4 at most
    // 8F (U+10FFFF is F4 8F BF BF).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Written as a subtraction from the size; i is a valid index here, so it cannot wrap. This
    // check must come before any look at byte(i + 1).
    if (text.size() - i < len) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    // U+FFFE is EF BF BE and U+FFFF is EF BF BF, so only these two third bytes are refused; EF BF
    // BD, the replacement character itself, passes.
    if (c == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return 0;
    return len;
}

// Appends text to out in a form valid both as element content and inside a quoted attribute, which
// is why both kinds of quote are escaped: workbook_xml uses it for an attribute, the cell writers
// for element text.
void xml_escape(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size();) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A spreadsheet program stops reading the sheet at a malformed
            // byte and silently drops every later cell: write U+FFFD instead.
            const size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out.append("\xEF\xBF\xBD");
                // Only one byte is skipped, so scanning resumes at the next one and no valid
                // character after the damage is lost. E4 B8 followed by "A" gives two replacement
                // characters and then "A".
                i += 1;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("&quot;"); break;
            case '&': out.append("&amp;"); break;
            case '\'': out.append("&apos;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '\t':
            case '\n':
            case '\r': out.push_back(ch); break;
            default:
                // Other control bytes are not allowed in XML 1.0.
                if (c >= 0x20) out.push_back(ch);
        }
        ++i;
    }
}

std::string workbook_xml(const std::string& sheet_name) {
    std::string s = cat({kXmlDecl, "<workbook xmlns=\"", kMainNs, "\" xmlns:r=\"", kDocRelNs,
                         "\"><sheets><sheet name=\""});
    xml_escape(s, sheet_name);
    s.append("\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    return s;
}

// Column letters for a 1-based position, a base-26 count without a zero digit, hence the minus one
// in each round. Position 28: c is 27, giving "B", then j is 27 / 26 = 1, giving "A"; the letters
// come out last first and are reversed to "AB". A 64-bit position needs at most 14 letters, so buf
// is large enough.
void append_column_letters(std::string& out, uint64_t position) {
    char buf[16];
    size_t n = 0;
    uint64_t j = position;
    while (true) {
        uint64_t c = j - 1;
        buf[n++] = static_cast<char>('A' + c % 26);
        if (c <= 25) break;
        j = c / 26;
    }
    while (n > 0) out.push_back(buf[--n]);
}

// Writes one row element; index is 0-based while row numbers in the file start at 1. The kinds are
// those set by the XlsxCell factories: 0 text, 1 integer, 2 money, 3 quantity. Number values go
// out unescaped because they hold only digits, a sign and a point; everything else passes through
// xml_escape.
void row_xml(std::string& out, uint64_t index, const std::vector<XlsxCell>& cells, bool header) {
    std::string number = std::to_string(index + 1);
    out.append("<row r=\"").append(number).append("\">");
    uint64_t column = 0;
    for (const XlsxCell& cell : cells) {
        ++column;
        out.append("<c r=\"");
        append_column_letters(out, column);
        out.append(number);
        // A quantity that is not a plain decimal yields -1 and falls through to the inline string
        // branch, so text such as "n/a" is still shown instead of producing an invalid number
        // cell.
        const int quantity = cell.kind == 3 ? xlsx_parts::quantity_style(cell.value) : -1;
        if (cell.kind == 1) {
            out.append("\"><v>").append(cell.value).append("</v></c>");
        } else if (cell.kind == 2) {
            out.append("\" s=\"2\"><v>").append(cell.value).append("</v></c>");
        } else if (quantity >= 0) {
            out.append("\" s=\"").append(std::to_string(quantity)).append("\"><v>").append(cell.value).append("</v></c>");
        } else {
            out.push_back('"');
            if (header) out.append(" s=\"1\"");
            out.append(" t=\"inlineStr\"><is><t xml:space=\"preserve\">");
            xml_escape(out, cell.value);
            out.append("</t></is></c>");
        }
    }
    out.append("</row>");
}

std::vector<XlsxCell> text_cells(std::vector<std::string> texts) {
    std::vector<XlsxCell> cells;
    cells.reserve(texts.size());
    for (auto& t : texts) cells.push_back(XlsxCell::text(std::move(t)));
    return cells;
}

// What both ZIP headers need to know about one stored file. The fields are 32 bits wide, so sizes
// and offsets have to be checked against kZip32Limit before an archive holding them is handed out.
// offset is where the entry's local header starts.
struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

// The 30 fixed bytes plus the name that come directly before an entry's content. CRC and size
// stand in the header itself, so both must be known before the content is written. The size
// appears twice because stored data has equal compressed and uncompressed lengths.
std::string local_header(const Entry& e) {
    std::string h;
    h.reserve(30 + e.name.size());
    // The explicit length keeps the signature at exactly four bytes whatever their values.
    h.append("PK\x03\x04", 4);
    put16(h, 10);  // version needed
    put16(h, 0);   // flags
    put16(h, 0);   // stored
    put16(h, 0);   // time
    // DOS dates pack years since 1980, month and day as year << 9 | month << 5 | day: 0 + 32 + 1 =
    // 33. A constant date also keeps the output independent of the clock.
    put16(h, 33);  // date: 1980-01-01
    put32(h, e.crc);
    put32(h, e.size);
    put32(h, e.size);
    put16(h, static_cast<uint32_t>(e.name.size()));
    put16(h, 0);
    h.append(e.name);
    return h;
}

// One record per entry followed by the end record that readers look for first. dir_offset is the
// archive length before this text is appended, and the entry offsets must point at the matching
// local headers.
std::string central_directory(const std::vector<Entry>& entries, uint32_t dir_offset) {
    std::string d;
    for (const Entry& e : entries) {
        d.append("PK\x01\x02", 4);
        put16(d, 20);  // version made by
        put16(d, 10);  // version needed
        put16(d, 0);
        put16(d, 0);
        put16(d, 0);
        put16(d, 33);
        put32(d, e.crc);
        put32(d, e.size);
        put32(d, e.size);
        put16(d, static_cast<uint32_t>(e.name.size()));
        put16(d, 0);  // extra
        put16(d, 0);  // comment
        put16(d, 0);  // disk
        put16(d, 0);  // internal attributes
        put32(d, 0);  // external attributes
        put32(d, e.offset);
        d.append(e.name);
    }
    // Taken before the end record is added, because the size field covers the entry records only.
    auto dir_size = static_cast<uint32_t>(d.size());
    d.append("PK\x05\x06", 4);
    put16(d, 0);
    put16(d, 0);
    // The entry count goes in twice: entries on this disk and entries in total, the same for an
    // archive in one piece.
    put16(d, static_cast<uint32_t>(entries.size()));
    put16(d, static_cast<uint32_t>(entries.size()));
    put32(d, dir_size);
    put32(d, dir_offset);
    put16(d, 0);
    return d;
}

// Length in bytes of the UTF-8 sequence at s[i] and its UTF-16 length; a
// malformed byte counts as one unit on its own.
void utf8_step(std::string_view s, size_t i, size_t& bytes, size_t& units) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the string counts byte by byte, so the caller advances at
    // least one byte each time and never past the end.
    if (len == 0 || i + len > s.size()) {
        bytes = 1;
        units = 1;
        return;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            bytes = 1;
            units = 1;
            return;
        }
    }
    bytes = len;
    // Four-byte sequences encode characters above U+FFFF, which take a surrogate pair in UTF-16.
    units = len == 4 ? 2 : 1;
}

// write may accept only part of the data or be interrupted by a signal, so it is repeated on the
// remainder. After false, an unknown part of the data may already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

namespace xlsx_parts {

// The prefix with the given columns (1-based) formatted as text, so what a
// user types into them later stays text too.
std::string worksheet_prefix(std::span<const size_t> text_columns) {
    // Qualified because the overload in this namespace hides the one without parameters from an
    // unqualified call.
    if (text_columns.empty()) return mirvel::worksheet_prefix();
    std::string s = cat({kXmlDecl, "<worksheet xmlns=\"", kMainNs,
                         "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
                         "<sheetFormatPr defaultRowHeight=\"15\"/><cols>"});
    // Columns are written in the order given, neither sorted nor deduplicated. The cols element
    // has to come before sheetData, which is why it belongs to the prefix and cannot be added once
    // rows are written.
    for (size_t column : text_columns) {
        const std::string n = std::to_string(column);
        s.append("<col min=\"").append(n).append("\" max=\"").append(n).append(
            "\" width=\"16\" style=\"3\" customWidth=\"1\"/>");
    }
    s.append("</cols><sheetData>");
    return s;
}

namespace {

// The rest of a cell whose reference is written: an inline string.
void inline_text(std::string& out, std::string_view text, bool header) {
    // Closes the r attribute that the caller left open after the cell reference.
    // xml:space="preserve" keeps leading and trailing spaces of the text.
    out.push_back('"');
    if (header) out.append(" s=\"1\"");
    out.append(" t=\"inlineStr\"><is><t xml:space=\"preserve\">");
    xml_escape(out, text);
    out.append("</t></is></c>");
}

// Optional "-", digits, then optionally "." and digits: the places after
// the point, or -1 for any other text.
int decimal_places(std::string_view text) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    const size_t whole = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == whole) return -1;
    if (i == text.size()) return 0;
    if (text[i] != '.') return -1;
    const size_t point = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == point || i != text.size()) return -1;
    return static_cast<int>(i - point);
}

} // namespace

// Picks the cellXfs position that shows exactly the decimals written, so "1.50" is displayed as
// 1.50 and not 1.5. With more than four decimals there is no matching format, and -1 makes the
// caller write the value as text.
int quantity_style(std::string_view text) {
    switch (decimal_places(text)) {
        case 0: return 4;
        case 1: return 5;
        case 2: return kMoneyStyle;
        case 3: return 6;
        case 4: return 7;
        default: return -1;
    }
}

// Divides by 100 by moving the decimal point within the text, so no digit is lost to binary
// rounding. fraction is assigned only on success; on false it keeps its old content.
bool percent_fraction(std::string_view text, std::string& fraction) {
    if (text.empty() || text.back() != '%') return false;
    text.remove_suffix(1);
    // Also rejects a lone "%", whose remainder is empty, so reading text[0] below is valid.
    if (decimal_places(text) < 0) return false;
    const bool negative = text[0] == '-';
    if (negative) text.remove_prefix(1);
    const size_t point = text.find('.');
    std::string whole(text.substr(0, point));
    const std::string places(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
    // Two places left: "12.3" becomes "0.123", "150.0" "1.500".
    while (whole.size() < 3) whole.insert(whole.begin(), '0');
    fraction = negative ? "-" : "";
    fraction += whole.substr(0, whole.size() - 2);
    fraction += '.';
    fraction += whole.substr(whole.size() - 2);
    fraction += places;
    // Leading zeros of the whole part beyond one go.
    const size_t digits = negative ? 1 : 0;
    // Stops at the last digit before the point. "-0012.5%" first becomes "-00.125" and ends as
    // "-0.125"; the sign is stepped over through digits.
    while (fraction.size() > digits + 1 && fraction[digits] == '0' && fraction[digits + 1] != '.') {
        fraction.erase(digits, 1);
    }
    return true;
}

// The TableCell counterpart of row_xml, with the same reference and style rules. Integer and money
// cells are formatted from number straight into out; the other kinds use the value text, and a
// quantity or percent that does not parse is written as an inline string.
void cells_row_xml(std::string& out, uint64_t index, std::span<const TableCell> cells, bool header) {
    char number[24];
    // The row number is formatted once and reused in every cell reference. A 64-bit value has at
    // most 20 digits, so 24 bytes hold it with the terminator.
    const int len = std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(index + 1));
    const std::string_view num(number, static_cast<size_t>(len));
    out.append("<row r=\"").append(num).append("\">");
    uint64_t column = 0;
    for (const TableCell& cell : cells) {
        ++column;
        out.append("<c r=\"");
        append_column_letters(out, column);
        out.append(num);
        switch (cell.kind) {
            case TableCell::Kind::integer:
                out.append("\"><v>");
                append_decimal(out, cell.number);
                out.append("</v></c>");
                break;
            case TableCell::Kind::money:
                out.append("\" s=\"2\"><v>");
                append_yuan(out, cell.number);
                out.append("</v></c>");
                break;
            case TableCell::Kind::quantity:
                if (const int style = quantity_style(cell.value); style >= 0) {
                    out.append("\" s=\"").append(std::to_string(style)).append("\"><v>");
                    out.append(cell.value).append("</v></c>");
                    break;
                }
                inline_text(out, cell.value, header);
                break;
            case TableCell::Kind::percent:
                if (std::string fraction; percent_fraction(cell.value, fraction)) {
                    out.append("\" s=\"").append(std::to_string(kPercentStyle)).append("\"><v>");
                    out.append(fraction).append("</v></c>");
                    break;
                }
                inline_text(out, cell.value, header);
                break;
            case TableCell::Kind::code:
                // Style 3 is the text format, so a code stays text when a user edits the cell
                // later. In a header row the header style takes precedence.
                out.append(header ? "\" s=\"1\"" : "\" s=\"3\"");
                out.append(" t=\"inlineStr\"><is><t xml:space=\"preserve\">");
                xml_escape(out, cell.value);
                out.append("</t></is></c>");
                break;
            default: inline_text(out, cell.value, header);
        }
    }
    out.append("</row>");
}

uint32_t crc_of(std::string_view bytes, uint32_t crc) {
    // zlib's crc32 is the ZIP checksum with its pre- and post-conditioning;
    // feeding it piece by piece gives the CRC of the concatenation.
    while (!bytes.empty()) {
        // zlib takes the length as uInt, which is narrower than size_t on 64-bit systems; pieces
        // of at most 1 GiB keep the cast exact.
        auto n = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
        crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n));
        bytes.remove_prefix(n);
    }
    return crc;
}

// ZIP integers are little-endian. Writing them byte by byte makes the result independent of the
// host's byte order; bits above the low 16 are dropped.
void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Every part except the worksheet, in archive order; only workbook.xml depends on the sheet name.
// XlsxSheet::build and XlsxStreamWriter::finish both add the worksheet last, so the two produce
// the same layout.
std::vector<std::pair<std::string, std::string>> fixed_parts(const std::string& sheet_name) {
    return {
        {"[Content_Types].xml", content_types_xml()},
        {"_rels/.rels", root_rels_xml()},
        {"xl/workbook.xml", workbook_xml(sheet_name)},
        {"xl/_rels/workbook.xml.rels", workbook_rels_xml()},
        {"xl/styles.xml", styles_xml()},
    };
}

void export_too_large() { throw AppError("EXPORT_FAILED", "导出文件生成失败"); }

} // namespace xlsx_parts

XlsxCell XlsxCell::text(std::string value) { return XlsxCell{0, std::move(value)}; }

XlsxCell XlsxCell::integer(int64_t value) { return XlsxCell{1, std::to_string(value)}; }

XlsxCell XlsxCell::quantity(std::string text) { return XlsxCell{3, std::move(text)}; }

// Formats with integer arithmetic only, always with two decimals: 1234 gives "12.34" and -5 gives
// "-0.05". The sign is written separately because -5 / 100 alone would lose it.
XlsxCell XlsxCell::money(int64_t cents) {
    // Unsigned magnitude, so INT64_MIN formats too.
    uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    std::string v = cents < 0 ? "-" : "";
    v += std::to_string(magnitude / 100);
    v.push_back('.');
    uint64_t rest = magnitude % 100;
    v.push_back(static_cast<char>('0' + rest / 10));
    v.push_back(static_cast<char>('0' + rest % 10));
    return XlsxCell{2, std::move(v)};
}

// Replaces each character not allowed in a sheet name by a space, then shortens the name to the
// limit. An empty name gets a default because a sheet must have one.
std::string sanitize_sheet_name(std::string name) {
    for (char& c : name) {
        if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']') c = ' ';
    }
    if (name.empty()) return "报表";
    // Spreadsheet programs allow 31 UTF-16 units; never cut inside a character.
    constexpr size_t kMaxUnits = 31;
    size_t units_total = 0;
    size_t cut = name.size();
    for (size_t i = 0; i < name.size();) {
        size_t bytes = 0;
        size_t units = 0;
        utf8_step(name, i, bytes, units);
        // The limit is tested before the character is accepted. After 30 ASCII letters, an emoji
        // of two units would reach 32, so the cut falls in front of it and the name keeps 30
        // units.
        if (units_total + units > kMaxUnits) {
            cut = i;
            break;
        }
        units_total += units;
        i += bytes;
    }
    // A name that fits is returned with its trailing spaces; they are removed only after a cut.
    if (cut == name.size()) return name;
    name.resize(cut);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// ---- XlsxSheet -------------------------------------------------------------

XlsxSheet::XlsxSheet(std::string name) : name_(sanitize_sheet_name(std::move(name))) {}

void XlsxSheet::add_text_row(std::initializer_list<std::string> cells) {
    add_text_row(std::vector<std::string>(cells));
}

// rows_ and header_rows_ run in parallel, and build reads both at the same index. Each method that
// adds a row must push to both.
void XlsxSheet::add_text_row(std::vector<std::string> cells) {
    rows_.push_back(text_cells(std::move(cells)));
    header_rows_.push_back(false);
}

void XlsxSheet::add_header_row(std::initializer_list<std::string> cells) {
    add_header_row(std::vector<std::string>(cells));
}

void XlsxSheet::add_header_row(std::vector<std::string> cells) {
    rows_.push_back(text_cells(std::move(cells)));
    header_rows_.push_back(true);
}

void XlsxSheet::add_row(std::initializer_list<XlsxCell> cells) { add_row(std::vector<XlsxCell>(cells)); }

void XlsxSheet::add_row(const std::vector<XlsxCell>& cells) {
    rows_.push_back(cells);
    header_rows_.push_back(false);
}

// Assembles the whole workbook in memory and throws through export_too_large when it exceeds the
// ZIP limits. It changes no member, so it can be called again, also after more rows are added.
std::string XlsxSheet::build() const {
    auto parts = fixed_parts(name_);
    std::string sheet = worksheet_prefix();
    for (size_t i = 0; i < rows_.size(); ++i) row_xml(sheet, i, rows_[i], header_rows_[i]);
    sheet.append(kWorksheetSuffix);
    parts.emplace_back(kSheetEntry, std::move(sheet));

    std::string zip;
    std::vector<Entry> entries;
    for (const auto& [name, content] : parts) {
        // Must come before Entry is built: the casts to 32 bits would otherwise cut off large
        // values silently. The second condition covers the offset, which is the archive length so
        // far.
        if (content.size() >= kZip32Limit || zip.size() >= kZip32Limit) export_too_large();
        Entry e{name, crc_of(content), static_cast<uint32_t>(content.size()), static_cast<uint32_t>(zip.size())};
        zip.append(local_header(e));
        zip.append(content);
        entries.push_back(std::move(e));
    }
    if (zip.size() >= kZip32Limit) export_too_large();
    // The directory is built with the current length as its offset before append changes zip.
    zip.append(central_directory(entries, static_cast<uint32_t>(zip.size())));
    if (zip.size() >= kZip32Limit) export_too_large();
    return zip;
}

// ---- XlsxStreamWriter ------------------------------------------------------

XlsxStreamWriter::XlsxStreamWriter(std::string name, std::filesystem::path temp_dir)
    : name_(sanitize_sheet_name(std::move(name))) {
    // The strict ownership check applies only to the default per-user directory. A directory
    // passed in, or one set through set_xlsx_temp_dir, only has to be a directory.
    bool strict = temp_dir.empty();
    if (strict) strict = temp_dir_is_default();
    try {
        dir_ = temp_dir.empty() ? xlsx_temp_dir() : std::move(temp_dir);
    } catch (...) {
        // The constructor reports no error itself. On each early return ok_ is not set, rows are
        // then ignored, and finish returns "".
        return;
    }
    if (!ensure_private_dir(dir_, strict)) return;
    fd_ = create_temp_file(dir_, ".sheet", sheet_path_);
    if (fd_ < 0) return;
    ok_ = true;
    // The prefix takes the same path as the rows, so it is included in the checksum and in the
    // byte count.
    pending_ = worksheet_prefix();
}

XlsxStreamWriter::~XlsxStreamWriter() {
    close_sheet_fd();
    // Removes the worksheet file when finish was not called or did not succeed; a successful
    // finish has already cleared the path.
    if (!sheet_path_.empty()) ::unlink(sheet_path_.c_str());
}

void XlsxStreamWriter::close_sheet_fd() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void XlsxStreamWriter::add_text_row(std::initializer_list<std::string> cells) {
    append_row(text_cells(std::vector<std::string>(cells)), false);
}

void XlsxStreamWriter::add_text_row(std::vector<std::string> cells) {
    append_row(text_cells(std::move(cells)), false);
}

void XlsxStreamWriter::add_header_row(std::initializer_list<std::string> cells) {
    append_row(text_cells(std::vector<std::string>(cells)), true);
}

void XlsxStreamWriter::add_header_row(std::vector<std::string> cells) {
    append_row(text_cells(std::move(cells)), true);
}

void XlsxStreamWriter::add_row(std::initializer_list<XlsxCell> cells) {
    append_row(std::vector<XlsxCell>(cells), false);
}

void XlsxStreamWriter::add_row(const std::vector<XlsxCell>& cells) { append_row(cells, false); }

// Adds ready-made markup without escaping it and without advancing row_count_, so the caller is
// responsible for well-formed rows and their numbers.
void XlsxStreamWriter::append_raw(const std::string& xml) {
    if (!ok_) return;
    pending_.append(xml);
    if (pending_.size() >= kFlushThreshold) flush_pending();
}

// row_count_ is the 0-based index row_xml expects, so it goes up only after the row is written.
// Rows collect in pending_ and reach the file in blocks of roughly kFlushThreshold bytes, which
// keeps memory use independent of the number of rows.
void XlsxStreamWriter::append_row(const std::vector<XlsxCell>& cells, bool header) {
    if (!ok_) return;
    row_xml(pending_, row_count_, cells, header);
    if (pending_.size() >= kFlushThreshold) flush_pending();
    ++row_count_;
}

void XlsxStreamWriter::flush_pending() {
    if (pending_.empty()) return;
    if (!ok_) {
        pending_.clear();
        return;
    }
    // Checksum and count describe what should be in the file, even if the write then fails. That
    // is harmless because a failure clears ok_, and finish then returns no archive.
    crc_ = crc_of(pending_, crc_);
    bytes_written_ += pending_.size();
    if (!write_all(fd_, pending_)) ok_ = false;
    pending_.clear();
}

// Turns the temporary worksheet into a finished archive and returns its path, or "" on any
// failure. The worksheet went to its own file first because its local header, which precedes the
// data, needs the final size and checksum.
std::string XlsxStreamWriter::finish() {
    if (!ok_) return "";
    pending_.append(kWorksheetSuffix);
    flush_pending();
    bool failed = !ok_;
    // An error from a delayed write may show up only at close, so its result counts as well.
    if (fd_ >= 0 && ::close(fd_) != 0) failed = true;
    fd_ = -1;
    // The writer can be used once: later rows are ignored and a second finish returns "".
    ok_ = false;
    // Checked before the 32-bit casts below. The worksheet file is left for the destructor to
    // remove.
    if (failed || bytes_written_ >= kZip32Limit) return "";

    std::string archive_path;
    int out = create_temp_file(dir_, ".xlsx", archive_path);
    if (out < 0) return "";

    uint64_t pos = 0;
    bool good = true;
    std::vector<Entry> entries;
    // After a failed write nothing more is written, but pos still advances; good must therefore be
    // tested before pos or the file is relied on.
    auto emit = [&](std::string_view bytes) {
        if (good && !write_all(out, bytes)) good = false;
        pos += bytes.size();
    };
    for (const auto& [name, content] : fixed_parts(name_)) {
        Entry e{name, crc_of(content), static_cast<uint32_t>(content.size()), static_cast<uint32_t>(pos)};
        emit(local_header(e));
        emit(content);
        entries.push_back(std::move(e));
    }
    Entry sheet{kSheetEntry, crc_, static_cast<uint32_t>(bytes_written_), static_cast<uint32_t>(pos)};
    emit(local_header(sheet));
    entries.push_back(sheet);

    // Copy the worksheet back, checking that it still holds what we wrote.
    uint64_t copied = 0;
    uint32_t check = 0;
    int in = ::open(sheet_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in >= 0) {
        std::string buffer(kCopyChunk, '\0');
        while (good && copied < bytes_written_) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, bytes_written_ - copied));
            ssize_t n = ::read(in, buffer.data(), want);
            if (n < 0 && errno == EINTR) continue;
            // An error and an early end of file both just leave the loop; the comparison of copied
            // with bytes_written_ below turns either into a failure.
            if (n <= 0) break;
            std::string_view chunk(buffer.data(), static_cast<size_t>(n));
            check = crc_of(chunk, check);
            emit(chunk);
            copied += static_cast<uint64_t>(n);
        }
        ::close(in);
    }
    bool complete = good && copied == bytes_written_ && check == crc_;

    if (complete && pos < kZip32Limit) {
        std::string directory = central_directory(entries, static_cast<uint32_t>(pos));
        // The end of the directory has to stay under the limit too, so it is tested before
        // anything of it is written.
        if (pos + directory.size() < kZip32Limit) {
            emit(directory);
            if (::close(out) == 0 && good) {
                ::unlink(sheet_path_.c_str());
                // Keeps the destructor from unlinking the path a second time. The returned archive
                // is not tracked by the writer, so removing it is up to the caller.
                sheet_path_.clear();
                return archive_path;
            }
            // close was already called, and the descriptor must not be closed again even if that
            // call failed: its number may by then belong to another file.
            out = -1;
        }
    }
    if (out >= 0) ::close(out);
    ::unlink(archive_path.c_str());
    return "";
}

} // namespace mirvel
