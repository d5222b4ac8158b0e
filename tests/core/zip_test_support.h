// Builds ZIP archives byte by byte for the reader tests, with every header
// field open to tampering, and small workbooks from hand-written XML parts.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::test {

// Compresses in one call. Window bits of -15 give raw deflate without the zlib header and
// checksum, which is the form ZIP entries hold.
inline std::string deflate_raw(std::string_view data, int level = 6) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // deflateBound gives the worst-case size, so a single Z_FINISH call has room to end the
    // stream. The string is cut to total_out afterwards.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Tested after deflateEnd so that the stream is released on the failing path too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// One archive member. The optional fields replace single header values or the stored bytes while
// the rest is still derived from data and deflate, so a test can make exactly one thing disagree.
struct TestEntry {
    TestEntry(std::string name_, std::string data_, bool deflate_ = false)
        : name(std::move(name_)), data(std::move(data_)), deflate(deflate_) {}

    std::string name;
    std::string data;                         // uncompressed content
    bool deflate = false;
    uint16_t flags = 0;
    // Changes the header only: with method 8 and deflate false the payload is still written
    // uncompressed.
    std::optional<uint16_t> method;           // override of 0 / 8
    std::optional<uint32_t> declared_size;    // override of the uncompressed size
    std::optional<uint32_t> compressed_size;  // override of the compressed size
    // The compressed size follows these bytes unless it is overridden as well; the CRC and
    // uncompressed size still come from data.
    std::optional<std::string> payload;       // override of the bytes stored
};

// ZIP integers are little-endian. Bits above the low 16 are dropped, so longer lengths wrap.
inline void le16(std::string& o, uint32_t v) {
    o.push_back(static_cast<char>(v & 0xFF));
    o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void le32(std::string& o, uint32_t v) {
    le16(o, v & 0xFFFF);
    le16(o, v >> 16);
}

struct ZipOptions {
    std::string comment;
    // Unlike comment, these bytes are not counted in the record's comment length.
    std::string trailing;                 // bytes after the end record
    std::optional<uint16_t> count;        // override of the entry count
    std::optional<uint32_t> dir_offset;   // override of the directory offset

    static ZipOptions with_comment(std::string c) { ZipOptions o; o.comment = std::move(c); return o; }
    static ZipOptions with_trailing(std::string t) { ZipOptions o; o.trailing = std::move(t); return o; }
    static ZipOptions with_count(uint16_t n) { ZipOptions o; o.count = n; return o; }
    static ZipOptions with_dir_offset(uint32_t at) { ZipOptions o; o.dir_offset = at; return o; }
};

// Writes local headers and payloads to out while collecting the matching directory entries in dir,
// then appends the directory and the end record. Overrides of an entry go into both of its headers
// alike. No entries gives a bare 22-byte end record.
inline std::string make_zip(const std::vector<TestEntry>& entries, const ZipOptions& opt = {}) {
    std::string out;
    std::string dir;
    for (const TestEntry& e : entries) {
        std::string payload = e.payload ? *e.payload : e.deflate ? deflate_raw(e.data) : e.data;
        uint16_t method = e.method ? *e.method : (e.deflate ? 8 : 0);
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                   static_cast<uInt>(e.data.size())));
        uint32_t csize = e.compressed_size ? *e.compressed_size : static_cast<uint32_t>(payload.size());
        uint32_t usize = e.declared_size ? *e.declared_size : static_cast<uint32_t>(e.data.size());
        // Taken before the header is appended, since the directory must point at its signature.
        // With entries "a" holding "x" and then "b", the offsets are 0 and 30 + 1 + 1 = 32.
        auto offset = static_cast<uint32_t>(out.size());
        out.append("PK\x03\x04", 4);
        // Version 2.0, flags, method, then DOS time and date; 33 is month 1, day 1 of 1980, as a
        // zero date would not be a valid day.
        le16(out, 20); le16(out, e.flags); le16(out, method); le16(out, 0); le16(out, 33);
        le32(out, crc); le32(out, csize); le32(out, usize);
        le16(out, static_cast<uint32_t>(e.name.size())); le16(out, 0);
        out.append(e.name);
        out.append(payload);
        dir.append("PK\x01\x02", 4);
        // Same fields as the local header, preceded by one more version, the one that made the
        // entry.
        le16(dir, 20); le16(dir, 20); le16(dir, e.flags); le16(dir, method); le16(dir, 0); le16(dir, 33);
        le32(dir, crc); le32(dir, csize); le32(dir, usize);
        le16(dir, static_cast<uint32_t>(e.name.size())); le16(dir, 0); le16(dir, 0);
        // Disk number and attributes are zero; the local header offset comes last, at byte 42.
        le16(dir, 0); le16(dir, 0); le32(dir, 0); le32(dir, offset);
        dir.append(e.name);
    }
    auto dir_offset = static_cast<uint32_t>(out.size());
    out.append(dir);
    out.append("PK\x05\x06", 4);
    le16(out, 0); le16(out, 0);
    uint16_t count = opt.count ? *opt.count : static_cast<uint16_t>(entries.size());
    // The format holds the count twice, for this disk and in total, and an override changes both.
    le16(out, count); le16(out, count);
    le32(out, static_cast<uint32_t>(dir.size()));
    // The override moves only the pointer; the directory itself stays where it was written.
    le32(out, opt.dir_offset ? *opt.dir_offset : dir_offset);
    le16(out, static_cast<uint32_t>(opt.comment.size()));
    out.append(opt.comment);
    out.append(opt.trailing);
    return out;
}

inline const char* kTestMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The default r:id matches the default id of test_rels, which is what ties the sheet to its part.
inline std::string test_workbook(std::string_view sheet_attrs = R"(name="S" sheetId="1" r:id="rId1")") {
    return std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kTestMainNs +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet " +
           std::string(sheet_attrs) + "/></sheets></workbook>";
}

// An unrelated styles relationship comes first, so a reader has to match the id instead of taking
// the first target. Arguments are inserted without XML escaping.
inline std::string test_rels(std::string_view target, std::string_view id = "rId1") {
    return std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                       "relationships\"><Relationship Id=\"rId9\" Type=\"x/styles\" Target=\"styles.xml\"/>"
                       "<Relationship Id=\"") +
           std::string(id) + "\" Type=\"x/worksheet\" Target=\"" + std::string(target) + "\"/></Relationships>";
}

// extra lands after sheetData, as its sibling, not among the rows.
inline std::string test_sheet(std::string_view rows, std::string_view extra = "") {
    return std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + kTestMainNs + "\"><sheetData>" +
           std::string(rows) + "</sheetData>" + std::string(extra) + "</worksheet>";
}

inline std::string test_sst(std::string_view items) {
    return std::string("<?xml version=\"1.0\"?><sst xmlns=\"") + kTestMainNs + "\">" + std::string(items) +
           "</sst>";
}

// A workbook of the usual four parts; an empty shared-strings text leaves
// that part out.
inline std::string test_xlsx(const std::string& sheet_xml, const std::string& sst_xml = "", bool deflate = false) {
    // The relationship target is relative to xl/, so worksheets/sheet1.xml names the third part
    // here.
    std::vector<TestEntry> entries = {
        {"xl/workbook.xml", test_workbook(), deflate},
        {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet1.xml"), deflate},
        {"xl/worksheets/sheet1.xml", sheet_xml, deflate},
    };
    // To get a part that is present but has no items, pass test_sst("") instead of an empty
    // string.
    if (!sst_xml.empty()) entries.push_back({"xl/sharedStrings.xml", sst_xml, deflate});
    return make_zip(entries);
}

} // namespace mirvel::test
