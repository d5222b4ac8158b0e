// XLSX reader: workbook -> relationships -> first worksheet, shared strings,
// cells, header. See xlsx_reader.h. Every scan moves forward through its part
// once; searches that can fail stop the scan instead of restarting it.
#include "core/xlsx_reader.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/error.h"
#include "core/zip_reader.h"

namespace mirvel {

namespace {

// Turns the bytes of a workbook into a SheetTable by plain text scans, without building an XML
// tree. read_first_sheet drives the work: it finds the sheet's part, then loads the shared strings
// and cell styles, which must be ready before read_rows because cells refer to both by index. Each
// row goes through read_cells, and one Budget runs across the rows so that the table's size is
// bounded while it grows. Afterwards map_columns checks the header names and ties them to column
// indexes, and the ColumnMap accessors use these to fetch a row's cells by name.
constexpr size_t npos = std::string_view::npos;
// Charged to the Budget per cell and per column of a row's width, so that empty cells count
// towards the limit too.
constexpr uint64_t kStringCost = sizeof(std::string);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// First "<name" at or after pos that is followed by a blank, "/" or ">".
size_t find_open_tag(std::string_view text, size_t pos, std::string_view name) {
    std::string needle = "<";
    needle.append(name);
    while ((pos = text.find(needle, pos)) != npos) {
        size_t after = pos + needle.size();
        // The name ends the text, so nothing follows to judge it by, and a later match is
        // impossible.
        if (after >= text.size()) return npos;
        char c = text[after];
        // The character after the name rules out longer names: "c" must not match "<col", nor
        // "sheet" match "<sheets".
        if (is_blank(c) || c == '/' || c == '>') return pos;
        ++pos;
    }
    return npos;
}

// The ">" closing the tag that starts at lt, skipping quoted attribute values.
size_t tag_end(std::string_view text, size_t lt) {
    // Zero outside a value, otherwise the quote that opened it. The other kind of quote inside a
    // value is then plain text, and in <c t="a>b"> the result is the last ">".
    char quote = 0;
    for (size_t i = lt; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return npos;
}

// Expects gt to be a position found by tag_end, not npos.
bool self_closing(std::string_view text, size_t gt) { return gt > 0 && text[gt - 1] == '/'; }

// Raw value of name="..." or name='...' in a tag's text; "" when absent.
std::string_view attribute(std::string_view tag, std::string_view name) {
    std::string needle(name);
    needle.push_back('=');
    size_t pos = 0;
    while ((pos = tag.find(needle, pos)) != npos) {
        size_t q = pos + needle.size();
        // The blank before the name stops a match on the tail of a longer one: "s=" also occurs at
        // the end of spans="1:3". The quote must follow the "=" directly.
        if (pos > 0 && is_blank(tag[pos - 1]) && q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
            size_t close = tag.find(tag[q], q + 1);
            if (close != npos) return tag.substr(q + 1, close - q - 1);
        }
        ++pos;
    }
    return {};
}

// Encodes one code point in 1 to 4 bytes, e.g. U+20AC as E2 82 AC. It does no checking:
// xml_unescape filters out surrogates and values past U+10FFFF first.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "&#..." / "&#x..." body (without "&#" and ";"): false when not a number.
// Values past U+10FFFF saturate there instead of wrapping.
bool numeric_reference(std::string_view body, uint32_t& cp) {
    int base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    // "&#;" and "&#x;" have no digits; xml_unescape then keeps them as literal text.
    if (body.empty()) return false;
    uint32_t v = 0;
    for (char c : body) {
        int d = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return false;
        // The cap is one past the last code point, so xml_unescape can still tell an oversized
        // value from U+10FFFF. Even 0x110000 * 16 + 15 fits in 32 bits, so the step before the cap
        // cannot wrap.
        v = std::min<uint32_t>(v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d), 0x110000);
    }
    cp = v;
    return true;
}

// Decodes in one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string xml_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == npos) break;
        out.append(s.substr(i, amp - i));
        size_t semi = s.find(';', amp + 1);
        if (semi == npos) {
            i = amp;  // no ";" anywhere after: the rest is literal
            break;
        }
        std::string_view name = s.substr(amp + 1, semi - amp - 1);
        uint32_t cp = 0;
        if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "amp") out.push_back('&');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else if (!name.empty() && name[0] == '#' && numeric_reference(name.substr(1), cp)) {
            // Beyond Unicode or a lone surrogate cannot be UTF-8: nothing.
            if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) append_utf8(out, cp);
        } else {
            // An unknown entity is kept as written, with its "&" and ";".
            out.append(s.substr(amp, semi - amp + 1));
        }
        i = semi + 1;
    }
    // Adds what follows the last reference; when there was no "&" at all, this is the whole input.
    out.append(s.substr(i));
    return out;
}

// Concatenated text of the fragment's <t> elements, phonetic runs left out.
std::string collect_text(std::string_view fragment) {
    // Phonetic runs hold <t> elements of their own, so they are cut out before the scan for <t>;
    // otherwise the reading aid would be mixed into the text.
    std::string cleaned;
    size_t p = 0;
    while (true) {
        size_t a = fragment.find("<rPh", p);
        if (a == npos) break;
        size_t b = fragment.find("</rPh>", a);
        if (b == npos) break;
        cleaned.append(fragment.substr(p, a - p));
        p = b + 6;
    }
    cleaned.append(fragment.substr(p));

    std::string_view text = cleaned;
    std::string out;
    size_t pos = 0;
    while ((pos = find_open_tag(text, pos, "t")) != npos) {
        size_t gt = tag_end(text, pos);
        if (gt == npos) break;
        // <t/> has no end tag. Searching for one would run on to the "</t>" of the next element
        // and take in its markup.
        if (self_closing(text, gt)) {
            pos = gt + 1;
            continue;
        }
        size_t close = text.find("</t>", gt + 1);
        if (close == npos) break;
        out.append(xml_unescape(text.substr(gt + 1, close - gt - 1)));
        pos = close + 4;
    }
    return out;
}

// Leading blanks, optional sign, digits; trailing text ignored. Saturates far
// beyond any bound we check. False when no digit is there.
bool parse_leading_int(std::string_view s, bool allow_minus, int64_t& value) {
    size_t i = 0;
    while (i < s.size() && (is_blank(s[i]) || s[i] == '\v' || s[i] == '\f')) ++i;
    bool negative = false;
    // Without allow_minus a "-" is not consumed, so the digit loop finds nothing and the call
    // fails. That is why callers passing false need no check for negative results.
    if (i < s.size() && (s[i] == '+' || (allow_minus && s[i] == '-'))) negative = s[i++] == '-';
    size_t start = i;
    int64_t v = 0;
    // 2^40 is far above the row and column bounds, and ten times it plus 9 still fits in 64 bits,
    // so a digit string of any length cannot overflow.
    constexpr int64_t kCap = int64_t{1} << 40;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = std::min<int64_t>(v * 10 + (s[i] - '0'), kCap);
        ++i;
    }
    // `value` is left untouched on failure.
    if (i == start) return false;
    value = negative ? -v : v;
    return true;
}

// The defaults also serve cells whose style is missing, unreadable or out of range.
struct NumberFormat {
    NumberLook look = NumberLook::plain;
    uint8_t decimals = 0;
};

// What the reader knows of the workbook's number formats: the look of every
// cell style (xl/styles.xml, cellXfs in order) and the date system.
struct CellLooks {
    // Indexed by a cell's "s" attribute, so positions must match the <xf> order in cellXfs
    // exactly.
    std::vector<NumberFormat> by_style;
    bool date1904 = false;

    NumberFormat of(std::string_view style) const {
        int64_t index = 0;
        if (style.empty() || !parse_leading_int(style, false, index)) return {};
        if (index < 0 || index >= static_cast<int64_t>(by_style.size())) return {};
        return by_style[static_cast<size_t>(index)];
    }
};

// Resolves styles in two steps: first the custom formats by numFmtId, then each <xf> of cellXfs
// through its id. A missing or incomplete styles part is no error; cells without a known style get
// the default format.
CellLooks read_cell_looks(const ZipArchive& zip, std::string_view workbook) {
    CellLooks looks;
    size_t pr = find_open_tag(workbook, 0, "workbookPr");
    if (pr != npos) {
        size_t gt = tag_end(workbook, pr);
        if (gt != npos) {
            std::string_view v = attribute(workbook.substr(pr, gt - pr + 1), "date1904");
            // Date serials count from 1904 instead of 1900 when this is set; an absent attribute
            // gives false.
            looks.date1904 = v == "1" || v == "true";
        }
    }
    const ZipEntry* entry = zip.find("xl/styles.xml");
    if (!entry) return looks;
    const std::string styles = zip.extract(*entry);
    const std::string_view view = styles;
    // Must be filled before the <xf> loop, which looks here first and falls back to the built-in
    // formats for ids not found.
    std::map<int64_t, NumberFormat> custom;
    size_t pos = 0;
    while ((pos = find_open_tag(view, pos, "numFmt")) != npos) {
        size_t gt = tag_end(view, pos);
        if (gt == npos) break;
        std::string_view tag = view.substr(pos, gt - pos + 1);
        int64_t id = 0;
        if (parse_leading_int(attribute(tag, "numFmtId"), false, id)) {
            const std::string code = xml_unescape(attribute(tag, "formatCode"));
            custom[id] = NumberFormat{number_look(code), static_cast<uint8_t>(number_decimals(code))};
        }
        pos = gt + 1;
    }
    size_t xfs = find_open_tag(view, 0, "cellXfs");
    if (xfs == npos) return looks;
    // The end bounds the loop below. <xf> elements outside cellXfs, such as those of cellStyleXfs,
    // are not what a cell's "s" counts.
    size_t xfs_end = view.find("</cellXfs>", xfs);
    if (xfs_end == npos) return looks;
    pos = xfs;
    while ((pos = find_open_tag(view, pos + 1, "xf")) != npos && pos < xfs_end) {
        size_t gt = tag_end(view, pos);
        if (gt == npos) break;
        int64_t id = 0;
        NumberFormat format;
        if (parse_leading_int(attribute(view.substr(pos, gt - pos + 1), "numFmtId"), false, id)) {
            auto it = custom.find(id);
            format = it != custom.end() ? it->second
                                        : NumberFormat{builtin_format_look(id), static_cast<uint8_t>(builtin_format_decimals(id))};
        }
        // Pushed even when the <xf> has no usable numFmtId, since skipping one would shift the
        // index of every style after it.
        looks.by_style.push_back(format);
        // Bounds the list; cells with a style past its end get the default format.
        if (looks.by_style.size() > 65536) break;
    }
    return looks;
}

// The value of a cell of type `type` as the sheet shows it.
std::string shown_value(std::string value, std::string_view type, NumberFormat format, bool date1904) {
    // A boolean other than 1 or 0 is passed through unchanged.
    if (type == "b") {
        if (value == "1") return "TRUE";
        if (value == "0") return "FALSE";
        return value;
    }
    if (type == "d") {
        // ISO 8601 as stored: the date, and the time when it is not midnight.
        std::string text = trim_text(value);
        // "2024-03-05T14:30:00" has its "T" at index 10 and becomes "2024-03-05 14:30:00"; with
        // 00:00:00 just the date remains. Anything after the 19th character, such as fractions of
        // a second, is dropped.
        if (text.size() >= 19 && text[10] == 'T') {
            // Copied before the resize below cuts it off.
            std::string time = text.substr(11, 8);
            text.resize(10);
            if (time != "00:00:00") text += " " + time;
        }
        return text;
    }
    // Other types hold text and pass unchanged; untyped and "n" cells go on to be formatted as
    // numbers.
    if (!type.empty() && type != "n") return value;
    return number_text(value, format.look, date1904, format.decimals);
}

[[noreturn]] void reference_out_of_range() { invalid("xlsx 的单元格位置超出范围（最大为 XFD1048576）"); }

// Column index (0-based) from the letters at the start of a cell reference;
// the row digits after them are checked against the sheet's bound.
int64_t reference_column(std::string_view ref) {
    // Letters are digits of base 26 running from 1 to 26: "AB" gives 1 * 26 + 2 = 28, returned as
    // index 27.
    int64_t v = 0;
    size_t i = 0;
    for (; i < ref.size(); ++i) {
        char c = ref[i];
        int letter = c >= 'A' && c <= 'Z' ? c - 'A' + 1 : c >= 'a' && c <= 'z' ? c - 'a' + 1 : 0;
        if (letter == 0) break;
        v = v * 26 + letter;
        // Checked after each letter, so a long run of letters is refused before v could overflow.
        if (v > kSheetMaxColumns) reference_out_of_range();
    }
    int64_t row = 0;
    if (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && parse_leading_int(ref.substr(i), false, row) &&
        row > kSheetMaxRows) {
        reference_out_of_range();
    }
    // A reference without letters leaves v at 0 and counts as the first column.
    return v > 1 ? v - 1 : 0;
}

// Inverse of reference_column, used in messages. For index 27, c is 27 and gives "B"; j becomes 1,
// c becomes 0 and puts "A" in front: "AB".
std::string column_letters(size_t index) {
    std::string letters;
    uint64_t j = static_cast<uint64_t>(index) + 1;
    while (true) {
        uint64_t c = j - 1;
        letters.insert(letters.begin(), static_cast<char>('A' + c % 26));
        if (c <= 25) break;
        j = c / 26;
    }
    return letters;
}

// Shared strings in one pool, so that many tiny entries stay cheap.
struct SharedStrings {
    std::string pool;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length

    // `i` must be below spans.size(); read_cells checks that. The view points into the pool and
    // holds while the pool is unchanged.
    std::string_view at(size_t i) const { return std::string_view(pool).substr(spans[i].first, spans[i].second); }
};

SharedStrings read_shared_strings(std::string_view sst) {
    SharedStrings out;
    size_t pos = 0;
    while ((pos = find_open_tag(sst, pos, "si")) != npos) {
        size_t gt = tag_end(sst, pos);
        if (gt == npos) invalid("xlsx 的共享字符串损坏");
        // An empty entry still takes a slot, because cells refer to strings by position.
        if (self_closing(sst, gt)) {
            out.spans.emplace_back(static_cast<uint32_t>(out.pool.size()), 0);
            pos = gt + 1;
            continue;
        }
        size_t close = sst.find("</si>", gt + 1);
        // A broken entry fails the import, unlike a broken cell, which just ends its row: the
        // strings after it could no longer be found by index.
        if (close == npos) invalid("xlsx 的共享字符串损坏");
        std::string text = collect_text(sst.substr(gt + 1, close - gt - 1));
        // The pool never outgrows the part (at most 64 MiB), so offsets fit.
        out.spans.emplace_back(static_cast<uint32_t>(out.pool.size()), static_cast<uint32_t>(text.size()));
        out.pool.append(text);
        pos = close + 5;
    }
    return out;
}

// The first sheet's part; `workbook` receives xl/workbook.xml.
std::string worksheet_path(const ZipArchive& zip, std::string& workbook) {
    // Follows the r:id of the first <sheet> to its relationship's target. If any link of that
    // chain is missing, the usual sheet1.xml is tried before giving up.
    const ZipEntry* wb_entry = zip.find("xl/workbook.xml");
    if (!wb_entry) invalid("xlsx 缺少 workbook.xml");
    workbook = zip.extract(*wb_entry);

    std::string rid;
    size_t lt = find_open_tag(workbook, 0, "sheet");
    if (lt != npos) {
        size_t gt = tag_end(workbook, lt);
        if (gt == npos) invalid("xlsx 的 workbook.xml 损坏");
        rid = std::string(attribute(std::string_view(workbook).substr(lt, gt - lt + 1), "r:id"));
    }

    const ZipEntry* rels_entry = zip.find("xl/_rels/workbook.xml.rels");
    if (!rid.empty() && rels_entry) {
        std::string rels = zip.extract(*rels_entry);
        std::string_view view = rels;
        size_t pos = 0;
        while ((pos = find_open_tag(view, pos, "Relationship")) != npos) {
            size_t gt = tag_end(view, pos);
            if (gt == npos) break;
            std::string_view tag = view.substr(pos, gt - pos + 1);
            if (attribute(tag, "Id") == rid) {
                std::string_view target = attribute(tag, "Target");
                // "/xl/worksheets/sheet2.xml" is counted from the archive's root and loses its
                // slash; "worksheets/sheet2.xml" is relative to the workbook and gains "xl/". Both
                // name the same entry.
                if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
                if (!target.empty()) return "xl/" + std::string(target);
                break;
            }
            pos = gt + 1;
        }
    }
    if (!zip.find("xl/worksheets/sheet1.xml")) invalid("xlsx 中找不到工作表");
    return "xl/worksheets/sheet1.xml";
}

// Counts what the table will hold; refuses past kSheetMaxTableBytes.
struct Budget {
    // Running total in bytes for one read_rows call; it is not reset between rows.
    uint64_t used = 0;
    void spend(uint64_t bytes) {
        used += bytes;
        if (used > kSheetMaxTableBytes) invalid("xlsx 内容过大，请拆分后再导入");
    }
};

// A cell before it is placed in its row. `column` is 0-based, and read_rows turns `long_number`
// into an entry of the row's long_numbers.
struct Cell {
    size_t column;
    std::string value;
    bool long_number = false;
};

// Cells of one row's content, in order. Stops quietly at a broken cell.
std::vector<Cell> read_cells(std::string_view content, const SharedStrings& shared, const CellLooks& looks,
                             Budget& budget) {
    std::vector<Cell> cells;
    size_t pos = 0;
    int64_t next_column = 0;
    while ((pos = find_open_tag(content, pos, "c")) != npos) {
        size_t gt = tag_end(content, pos);
        if (gt == npos) break;
        std::string_view tag = content.substr(pos, gt - pos + 1);
        std::string_view ref = attribute(tag, "r");
        // A cell without a reference follows the one before it: after "C5" (index 2) the next
        // lands at 3.
        int64_t column = ref.empty() ? next_column : reference_column(ref);
        // reference_column has checked explicit references; this also catches a column reached by
        // counting on.
        if (column >= kSheetMaxColumns) reference_out_of_range();
        next_column = column + 1;
        std::string_view type = attribute(tag, "t");

        std::string value;
        // <c/> has no end tag, so searching for "</c>" would swallow the next cell. It still
        // yields an empty Cell and moves next_column on.
        if (self_closing(content, gt)) {
            pos = gt + 1;
        } else {
            size_t close = content.find("</c>", gt + 1);
            if (close == npos) break;
            std::string_view inner = content.substr(gt + 1, close - gt - 1);
            pos = close + 4;
            if (type == "inlineStr") {
                size_t is = inner.find("<is");
                if (is != npos) value = collect_text(inner.substr(is));
            } else {
                // Reads just the stored value, so for a formula cell the result saved in the file
                // is taken and the formula ignored.
                size_t v = find_open_tag(inner, 0, "v");
                size_t vgt = v == npos ? npos : tag_end(inner, v);
                if (vgt != npos && !self_closing(inner, vgt)) {
                    size_t vclose = inner.find("</v>", vgt + 1);
                    if (vclose != npos) value = xml_unescape(inner.substr(vgt + 1, vclose - vgt - 1));
                }
            }
        }
        bool long_number = false;
        // An "s" cell without a value has no index to resolve and takes the other branch, which
        // leaves it empty.
        if (type == "s" && !value.empty()) {
            int64_t index = 0;
            if (!parse_leading_int(value, false, index)) invalid("xlsx 的共享字符串索引无效");
            if (index >= static_cast<int64_t>(shared.spans.size())) invalid("xlsx 的共享字符串索引越界");
            // Charged per reference and before the copy: many cells can point to one long string,
            // so a small file could otherwise grow into a huge table.
            budget.spend(shared.spans[static_cast<size_t>(index)].second);
            value = std::string(shared.at(static_cast<size_t>(index)));
        } else {
            const NumberFormat format = looks.of(attribute(tag, "s"));
            // Must be worked out before shown_value replaces the raw digits. Date and time looks
            // are left out because their number is a serial, not something the user sees as
            // digits.
            long_number = (type.empty() || type == "n") && format.look != NumberLook::date &&
                          format.look != NumberLook::time && format.look != NumberLook::date_time &&
                          number_beyond_shown_digits(value);
            value = shown_value(std::move(value), type, format, looks.date1904);
            budget.spend(value.size());
        }
        budget.spend(kStringCost);
        cells.push_back(Cell{static_cast<size_t>(column), std::move(value), long_number});
    }
    return cells;
}

// Also true for cells with no text at all, so a row that has just formatting counts as blank.
bool all_blank(const std::vector<Cell>& cells) {
    return std::all_of(cells.begin(), cells.end(), [](const Cell& c) {
        return std::all_of(c.value.begin(), c.value.end(), is_blank);
    });
}

// Rows that hold at least one non-blank value, with their numbers; with a
// limit, no more than one data row beyond it.
std::vector<SheetRow> read_rows(std::string_view data, const SharedStrings& shared, const CellLooks& looks,
                                size_t max_data_rows) {
    std::vector<SheetRow> rows;
    size_t data_rows = 0;
    Budget budget;
    int64_t previous = 0;
    size_t pos = 0;
    while ((pos = find_open_tag(data, pos, "row")) != npos) {
        size_t gt = tag_end(data, pos);
        if (gt == npos) break;
        std::string_view tag = data.substr(pos, gt - pos + 1);
        int64_t number = 0;
        std::string_view r = attribute(tag, "r");
        // A minus sign is accepted here, so a negative row number is kept as given instead of
        // being replaced by counting.
        bool parsed = !r.empty() && parse_leading_int(r, true, number);
        if (parsed && number > kSheetMaxRows) reference_out_of_range();
        // Missing or unreadable numbers continue from the previous row. Together with the upper
        // check below, this keeps the number within int32_t for the cast further down.
        if (!parsed || number < INT32_MIN) number = previous + 1;
        if (number > kSheetMaxRows) reference_out_of_range();
        // Updated before empty rows are skipped, so that they still count when a later row has no
        // number.
        previous = number;

        if (self_closing(data, gt)) {
            pos = gt + 1;
            continue;
        }
        size_t close = data.find("</row>", gt + 1);
        if (close == npos) break;
        std::vector<Cell> cells = read_cells(data.substr(gt + 1, close - gt - 1), shared, looks, budget);
        pos = close + 6;
        if (cells.empty() || all_blank(cells)) continue;

        // Rows are stored densely up to their last cell: cells in A and D give width 4, with B and
        // C empty.
        size_t width = 0;
        for (const Cell& c : cells) width = std::max(width, c.column + 1);
        // Charged before the resize, since one cell far to the right makes the whole row that
        // wide.
        budget.spend(static_cast<uint64_t>(width) * kStringCost);
        SheetRow row;
        row.row = static_cast<int32_t>(number);
        row.cells.resize(width);
        for (Cell& c : cells) {
            // Cells are placed by column, not by order of appearance; if two share a column, the
            // later value stays.
            row.cells[c.column] = std::move(c.value);
            if (c.long_number) row.long_numbers.push_back(c.column);
        }
        // Cells may come out of order, and ColumnMap::long_number does a binary search on this
        // list.
        std::sort(row.long_numbers.begin(), row.long_numbers.end());
        const bool data_row = row.row != 1;
        rows.push_back(std::move(row));
        // The row is pushed before the test, so a limit of 10 stops after the 11th data row and
        // the caller can tell that there was more. Row 1 is the header and does not count; a limit
        // of 0 means none.
        if (data_row && max_data_rows > 0 && ++data_rows > max_data_rows) break;
    }
    return rows;
}

} // namespace

// Strips blanks at both ends and keeps those inside; text of nothing but blanks gives "".
std::string trim_text(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

SheetTable read_first_sheet(std::string_view bytes, size_t max_data_rows) {
    ZipArchive zip(bytes);
    std::string workbook;
    std::string path = worksheet_path(zip, workbook);
    const ZipEntry* sheet_entry = zip.find(path);
    if (!sheet_entry) invalid("xlsx 中找不到工作表文件: " + path);
    // Placed before the sheet, string and style parts are unpacked, so that an oversized archive
    // is refused before that work.
    zip.check_total_size();
    std::string sheet = zip.extract(*sheet_entry);
    // The prefix also matches "<mergeCells". In a merged range just the top-left cell holds the
    // value, so the others would import as empty.
    if (sheet.find("<mergeCell") != npos) invalid("文件中存在合并单元格，请先取消合并再导入");

    SharedStrings shared;
    // The part is optional. Without it the list is empty, and any cell that refers to a shared
    // string fails the index check in read_cells.
    if (const ZipEntry* sst = zip.find("xl/sharedStrings.xml")) shared = read_shared_strings(zip.extract(*sst));

    size_t sd = sheet.find("<sheetData");
    if (sd == npos) invalid("xlsx 的工作表缺少 sheetData");
    size_t start = sheet.find('>', sd);
    // Without the npos test, start + 1 would wrap to 0 and search from the beginning.
    size_t end = start == npos ? npos : sheet.find("</sheetData>", start + 1);
    if (end == npos) invalid("xlsx 的工作表损坏");
    const CellLooks looks = read_cell_looks(zip, workbook);
    std::vector<SheetRow> rows =
        read_rows(std::string_view(sheet).substr(start + 1, end - start - 1), shared, looks, max_data_rows);

    SheetTable table;
    auto header_row = std::find_if(rows.begin(), rows.end(), [](const SheetRow& r) { return r.row == 1; });
    // read_rows drops blank rows, so a first row that exists but is empty ends up here too.
    if (header_row == rows.end()) invalid("第 1 行必须是表头");
    // Names are trimmed here because map_columns compares them exactly. Empty ones at the end are
    // then removed, so blank cells right of the header do no harm.
    for (const std::string& cell : header_row->cells) table.header.push_back(trim_text(cell));
    while (!table.header.empty() && table.header.back().empty()) table.header.pop_back();
    for (SheetRow& row : rows) {
        if (row.row == 1) continue;
        // Data beyond the header adds empty names: with 3 names and a row 5 wide, D and E become
        // nameless, and map_columns refuses the table naming column D. Values without a heading
        // are thus reported, not lost.
        if (row.cells.size() > table.header.size()) table.header.resize(row.cells.size());
        table.rows.push_back(std::move(row));
    }
    return table;
}

ColumnMap map_columns(const std::vector<std::string>& header, const std::vector<std::string>& allowed,
                      const std::vector<std::string>& required) {
    // Each header name must be non-empty, allowed and unique; the required names are checked last,
    // once all columns are known. The first violation ends the import with a message.
    ColumnMap map;
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string& name = header[i];
        if (name.empty()) invalid("表头第 " + column_letters(i) + " 列没有列名");
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            std::string list;
            for (size_t k = 0; k < allowed.size(); ++k) {
                if (k > 0) list.append("、");
                list.append(allowed[k]);
            }
            invalid("表头「" + name + "」不是可导入的列；可用列：" + list);
        }
        // emplace does not overwrite, so a failed insert means the name was already there.
        if (!map.columns_.emplace(name, i).second) invalid("表头「" + name + "」重复出现");
    }
    for (const std::string& name : required) {
        if (!map.has(name)) invalid("缺少必填列「" + name + "」");
    }
    return map;
}

bool ColumnMap::long_number(const SheetRow& row, std::string_view name) const {
    const auto it = columns_.find(name);
    if (it == columns_.end()) return false;
    // Relies on long_numbers being sorted, as read_rows leaves it.
    return std::binary_search(row.long_numbers.begin(), row.long_numbers.end(), it->second);
}

// Gives "" both for a column the header lacks and for a row that ends before it, since rows are
// only as wide as their last cell. Use has() to tell the two apart.
std::string ColumnMap::cell(const SheetRow& row, std::string_view name) const {
    auto it = columns_.find(name);
    if (it == columns_.end() || it->second >= row.cells.size()) return "";
    return trim_text(row.cells[it->second]);
}

// Same lookup as cell(), but keeps the blanks around the value.
std::string ColumnMap::raw_cell(const SheetRow& row, std::string_view name) const {
    auto it = columns_.find(name);
    if (it == columns_.end() || it->second >= row.cells.size()) return "";
    return row.cells[it->second];
}

bool ColumnMap::has(std::string_view name) const { return columns_.find(name) != columns_.end(); }

// Unlike cell(), a missing column is an error here, as there is no index to return.
size_t ColumnMap::index(std::string_view name) const {
    auto it = columns_.find(name);
    if (it == columns_.end()) invalid("表头缺少列「" + std::string(name) + "」");
    return it->second;
}

} // namespace mirvel
