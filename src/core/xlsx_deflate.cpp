// The XLSX stream deflated with zlib as rows arrive: each entry's sizes and
// CRC follow its data in a descriptor. See XlsxDeflateStream in xlsx_writer.h.
#include <zlib.h>

#include <string_view>

#include "core/error.h"
#include "core/xlsx_parts.h"
#include "core/xlsx_writer.h"

namespace mirvel {

using namespace xlsx_parts;

namespace {

// General-purpose flag 3: sizes and CRC follow the data in a descriptor.
constexpr uint32_t kFlagDescriptor = 0x0008;

// One archive member as both its local header and the central directory describe it. Entries stay
// in memory to the end because the directory repeats them.
struct DeflatedEntry {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    // Where the member's local header begins, counted from the start of the archive, not of the
    // current output string.
    uint32_t offset = 0;
    uint32_t flags = 0;
};

// Writes the fields as the entry holds them. For the worksheet the CRC and sizes are still zero
// here, and its descriptor flag sends the reader to the values after the data.
void deflated_local_header(std::string& out, const DeflatedEntry& e) {
    out.append("PK\x03\x04", 4);
    put16(out, 20);  // version needed: deflate
    put16(out, e.flags);
    put16(out, 8);   // deflated
    put16(out, 0);   // time
    put16(out, 33);  // date: 1980-01-01
    put32(out, e.crc);
    put32(out, e.compressed);
    put32(out, e.size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out.append(e.name);
}

// `out` may hold only the latest piece of the archive, so the directory's position comes in as
// `dir_offset` and only its length is measured on `out`.
void deflated_directory(std::string& out, const std::vector<DeflatedEntry>& entries, uint64_t dir_offset) {
    const size_t start = out.size();
    for (const DeflatedEntry& e : entries) {
        out.append("PK\x01\x02", 4);
        put16(out, 20);  // version made by
        put16(out, 20);  // version needed
        put16(out, e.flags);
        put16(out, 8);
        put16(out, 0);
        put16(out, 33);
        put32(out, e.crc);
        put32(out, e.compressed);
        put32(out, e.size);
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, 0);  // extra
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, e.offset);
        out.append(e.name);
    }
    const uint64_t dir_size = out.size() - start;
    // Checked before the casts below, since the end record has only 32 bits each for the
    // directory's size and offset.
    if (dir_offset + dir_size >= kZip32Limit) export_too_large();
    out.append("PK\x05\x06", 4);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(dir_size));
    put32(out, static_cast<uint32_t>(dir_offset));
    put16(out, 0);
}

} // namespace

// Calls run begin, then the rows, then finish, all on this state. The caller's string is only
// appended to, so it may be emptied between calls.
struct XlsxDeflateStream::State {
    std::string name;
    int level = 1;
    z_stream zs{};
    bool zs_ready = false;
    std::string xml;           // row XML not yet deflated
    uint64_t rows = 0;
    uint64_t offset = 0;       // bytes of the archive emitted so far
    uint64_t sheet_size = 0;   // uncompressed worksheet bytes
    uint64_t sheet_start = 0;  // where the worksheet's data begins
    uint32_t sheet_crc = 0;
    std::vector<DeflatedEntry> entries;
    std::vector<size_t> text_columns;  // 1-based

    ~State() {
        if (zs_ready) deflateEnd(&zs);
    }

    // Each member is a deflate stream of its own, so the previous stream's memory is released
    // before the next starts.
    void start_deflate() {
        if (zs_ready) deflateEnd(&zs);
        zs = z_stream{};
        // Raw deflate (negative window bits): ZIP carries no zlib header.
        if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw AppError("EXPORT_FAILED", "导出文件生成失败");
        }
        zs_ready = true;
    }

    // Deflates `in` onto `out`; `flush` Z_FINISH ends the stream.
    void deflate_into(std::string& out, std::string_view in, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        // Output grows by at least 16 KiB a round and is then cut to what zlib filled; a
        // 100,000-byte input gets 50,000 bytes of room.
        for (;;) {
            const size_t before = out.size();
            const size_t room = std::max<size_t>(in.size() / 2, 16384);
            out.resize(before + room);
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            zs.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&zs, flush);
            out.resize(before + (room - zs.avail_out));
            offset += room - zs.avail_out;
            if (rc == Z_STREAM_ERROR) throw AppError("EXPORT_FAILED", "导出文件生成失败");
            // Without Z_FINISH, spare room after all input is taken means zlib has nothing more to
            // hand over now, while a full buffer may hide more. With Z_FINISH only Z_STREAM_END
            // shows that the stream is closed.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
        }
    }

    // Deflates into a string of its own first, because the local header goes ahead of the data and
    // must state the compressed size.
    void add_fixed(std::string& out, const std::string& entry_name, const std::string& content) {
        DeflatedEntry e{entry_name, crc_of(content), 0, static_cast<uint32_t>(content.size()),
                        static_cast<uint32_t>(offset), 0};
        std::string data;
        start_deflate();
        const uint64_t at = offset;
        deflate_into(data, content, Z_FINISH);
        offset = at;  // counted below, after the header
        e.compressed = static_cast<uint32_t>(data.size());
        const size_t header_start = out.size();
        deflated_local_header(out, e);
        offset += (out.size() - header_start) + data.size();
        out.append(data);
        entries.push_back(std::move(e));
    }

    // The CRC and size cover the XML before compression and run on across calls, so each piece
    // must pass here once and in order.
    void flush_xml(std::string& out, int flush) {
        sheet_crc = crc_of(xml, sheet_crc);
        sheet_size += xml.size();
        if (sheet_size >= kZip32Limit) export_too_large();
        deflate_into(out, xml, flush);
        xml.clear();
        if (offset >= kZip32Limit) export_too_large();
    }
};

XlsxDeflateStream::XlsxDeflateStream(std::string sheet_name, int level, std::vector<size_t> text_columns)
    : state_(std::make_unique<State>()) {
    state_->name = sanitize_sheet_name(std::move(sheet_name));
    // Held to 1 to 9: 0 becomes 1 and 12 becomes 9.
    state_->level = level < 1 ? 1 : level > 9 ? 9 : level;
    state_->text_columns = std::move(text_columns);
}

XlsxDeflateStream::~XlsxDeflateStream() = default;

void XlsxDeflateStream::begin(std::string& out) {
    State& s = *state_;
    for (const auto& [name, content] : fixed_parts(s.name)) s.add_fixed(out, name, content);
    DeflatedEntry sheet{kSheetEntry, 0, 0, 0, static_cast<uint32_t>(s.offset), kFlagDescriptor};
    const size_t header_start = out.size();
    deflated_local_header(out, sheet);
    s.offset += out.size() - header_start;
    s.sheet_start = s.offset;
    // Pushed after the fixed parts, so that finish finds the worksheet as the last entry.
    s.entries.push_back(std::move(sheet));
    s.start_deflate();
    s.xml = worksheet_prefix(s.text_columns);
}

void XlsxDeflateStream::row(std::string& out, std::span<const TableCell> cells, bool header) {
    State& s = *state_;
    cells_row_xml(s.xml, s.rows++, cells, header);
    // Under Z_NO_FLUSH zlib may keep bytes back, so a call can leave `out` unchanged.
    if (s.xml.size() >= kFlushThreshold) s.flush_xml(out, Z_NO_FLUSH);
}

void XlsxDeflateStream::finish(std::string& out) {
    State& s = *state_;
    s.xml.append(kWorksheetSuffix);
    s.flush_xml(out, Z_FINISH);
    DeflatedEntry& sheet = s.entries.back();
    // Taken before the descriptor is counted into the offset, since the descriptor is not
    // compressed data.
    const uint64_t compressed = s.offset - s.sheet_start;
    if (compressed >= kZip32Limit) export_too_large();
    // Replaces the zeros the entry has held since begin; the descriptor and the directory both
    // read them from here.
    sheet.crc = s.sheet_crc;
    sheet.compressed = static_cast<uint32_t>(compressed);
    sheet.size = static_cast<uint32_t>(s.sheet_size);
    const size_t descriptor_start = out.size();
    out.append("PK\x07\x08", 4);
    put32(out, sheet.crc);
    put32(out, sheet.compressed);
    put32(out, sheet.size);
    s.offset += out.size() - descriptor_start;
    deflated_directory(out, s.entries, s.offset);
}

} // namespace mirvel
