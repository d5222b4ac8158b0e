// ZIP reader for uploads; see zip_reader.h. All offsets are checked in 64-bit
// arithmetic against the real length before anything is read.
#include "core/zip_reader.h"

#include <zlib.h>

#include "core/error.h"

namespace mirvel {

namespace {

// Fixed parts of the three ZIP records, without their variable tails. The end record's comment
// length is a 16-bit field, hence the 65535 limit on how far back the search goes.
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kMaxCommentSize = 65535;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;

uint16_t rd16(std::string_view b, uint64_t at) {
    // Little-endian: bytes 34 12 (hex) read as 0x1234. The casts to unsigned char keep a byte of
    // 0x80 or more from being sign-extended into the upper half. There is no bounds check here, so
    // callers first prove that at + 1 lies inside the view.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

uint32_t rd32(std::string_view b, uint64_t at) {
    return static_cast<uint32_t>(rd16(b, at)) | (static_cast<uint32_t>(rd16(b, at + 2)) << 16);
}

bool has_signature(std::string_view b, uint64_t at, char kind_a, char kind_b) {
    // The length test comes first and short-circuits, so an offset near the end is refused without
    // reading past it.
    return at + 4 <= b.size() && b[at] == 'P' && b[at + 1] == 'K' && b[at + 2] == kind_a && b[at + 3] == kind_b;
}

std::string inflate_exact(std::string_view data, uint32_t size) {
    std::string out(size, '\0');
    z_stream zs{};
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&zs, -15) != Z_OK) invalid("xlsx 解压失败（文件可能已损坏）");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    uint64_t produced = zs.total_out;
    inflateEnd(&zs);
    // Z_FINISH with the whole buffer either ends the stream or reports that
    // the output did not fit (or the input ran out): both are refusals.
    if (rc != Z_STREAM_END || produced != size) invalid("xlsx 解压失败（文件可能已损坏）");
    return out;
}

} // namespace

void invalid(const std::string& message) { throw AppError("IMPORT_INVALID", message); }

ZipArchive::ZipArchive(std::string_view bytes) : bytes_(bytes) {
    const uint64_t n = bytes.size();
    if (n < kEndRecordSize) invalid("文件不是有效的 xlsx（ZIP 过短）");

    uint64_t end = n - kEndRecordSize;
    if (!has_signature(bytes, end, '\x05', '\x06')) {
        // The end record can only be pushed forward by its own comment. For n = 100000 the search
        // goes down to 100000 - 22 - 65535 = 34443; shorter files are searched down to 0.
        uint64_t lowest = n > kEndRecordSize + kMaxCommentSize ? n - kEndRecordSize - kMaxCommentSize : 0;
        bool found = false;
        // The condition compares before it decrements, so the first offset tried is end - 1 and
        // the last is lowest itself, even when lowest is 0.
        for (uint64_t at = end; at-- > lowest;) {
            if (has_signature(bytes, at, '\x05', '\x06')) {
                end = at;
                found = true;
                break;
            }
        }
        if (!found) invalid("文件不是有效的 xlsx（找不到 ZIP 目录）");
    }

    uint16_t count = rd16(bytes, end + 10);
    uint32_t dir_offset = rd32(bytes, end + 16);
    // All-ones fields are ZIP64's sign that the real value stands in another record.
    if (count == 0xFFFF || dir_offset == 0xFFFFFFFFu) invalid("暂不支持 ZIP64 格式的 xlsx");
    if (dir_offset > n) invalid("xlsx 的 ZIP 目录位置无效");
    if (count == 0) invalid("xlsx 缺少 workbook.xml");

    entries_.reserve(count);
    uint64_t at = dir_offset;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + kCentralHeaderSize > n || !has_signature(bytes, at, '\x01', '\x02')) invalid("xlsx 的 ZIP 目录损坏");
        uint64_t name_len = rd16(bytes, at + 28);
        // Name, extra field and comment follow the fixed header: a 19-byte name with neither of
        // the others puts the next header at at + 65.
        uint64_t next = at + kCentralHeaderSize + name_len + rd16(bytes, at + 30) + rd16(bytes, at + 32);
        if (next > n) invalid("xlsx 的 ZIP 目录损坏");
        ZipEntry e;
        e.flags = rd16(bytes, at + 8);
        e.method = rd16(bytes, at + 10);
        e.compressed_size = rd32(bytes, at + 20);
        e.size = rd32(bytes, at + 24);
        e.offset = rd32(bytes, at + 42);
        e.name = std::string(bytes.substr(at + kCentralHeaderSize, name_len));
        entries_.push_back(std::move(e));
        at = next;
    }
}

const ZipEntry* ZipArchive::find(std::string_view name) const {
    for (const ZipEntry& e : entries_) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

uint64_t ZipArchive::total_size() const {
    uint64_t total = 0;  // at most 65,535 entries of 32 bits each: no overflow
    for (const ZipEntry& e : entries_) total += e.size;
    return total;
}

void ZipArchive::check_total_size() const {
    if (total_size() > kZipMaxTotalSize) invalid("xlsx 解压后体积过大，请拆分后再导入");
}

std::string ZipArchive::extract(const ZipEntry& entry) const {
    const uint64_t n = bytes_.size();
    if (entry.flags & 1) invalid("xlsx 已加密，无法读取");
    uint64_t at = entry.offset;
    if (at + kLocalHeaderSize > n || !has_signature(bytes_, at, '\x03', '\x04')) invalid("xlsx 的 ZIP 数据头损坏");
    // The name and extra lengths are read again from the local header because its extra field may
    // differ from the directory's. The sizes come from the directory, since a local header may
    // leave them to a data descriptor.
    uint64_t data_start = at + kLocalHeaderSize + rd16(bytes_, at + 26) + rd16(bytes_, at + 28);
    if (data_start + entry.compressed_size > n) invalid("xlsx 的 ZIP 数据越界");
    // Must precede inflate_exact, which allocates the full declared size at once.
    if (entry.size > kZipMaxEntrySize) invalid("xlsx 内容过大，请拆分后再导入");
    std::string_view data = bytes_.substr(data_start, entry.compressed_size);
    if (entry.method == 8) {
        if (entry.size == 0) return {};
        return inflate_exact(data, entry.size);
    }
    if (entry.method == 0) {
        if (entry.compressed_size != entry.size) invalid("xlsx 的 ZIP 数据长度不一致");
        return std::string(data);
    }
    // invalid() never returns, so no value is needed after it.
    invalid("xlsx 使用了不支持的压缩方式");
}

} // namespace mirvel
