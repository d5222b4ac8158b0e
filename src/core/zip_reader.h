// ZIP container of uploaded workbooks: the central directory and extraction
// of single entries, stored or deflated. Only what spreadsheet files need:
// one disk, no ZIP64, no encryption. Sizes are limited on their declared
// values before any memory is committed, and an entry never inflates beyond
// its declared size. Every refusal is AppError "IMPORT_INVALID".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

inline constexpr uint64_t kZipMaxEntrySize = 64ull * 1024 * 1024;   // per extracted entry
inline constexpr uint64_t kZipMaxTotalSize = 128ull * 1024 * 1024;  // all entries declared

struct ZipEntry {
    std::string name;      // as stored, no normalisation
    uint16_t flags = 0;    // bit 0: encrypted
    uint16_t method = 0;   // 0 stored, 8 deflate
    uint32_t compressed_size = 0;
    uint32_t size = 0;     // declared uncompressed size
    uint32_t offset = 0;   // of the local header
};

// A view of an archive's bytes: the caller keeps them alive.
class ZipArchive {
public:
    explicit ZipArchive(std::string_view bytes);

    const std::vector<ZipEntry>& entries() const { return entries_; }
    // First entry of that exact name in directory order, or nullptr.
    const ZipEntry* find(std::string_view name) const;
    // Sum of all declared sizes, extracted or not.
    uint64_t total_size() const;
    // Refuses archives whose declared sizes together exceed kZipMaxTotalSize.
    void check_total_size() const;
    std::string extract(const ZipEntry& entry) const;

private:
    std::string_view bytes_;
    std::vector<ZipEntry> entries_;
};

// Throws AppError "IMPORT_INVALID" with the message.
[[noreturn]] void invalid(const std::string& message);

} // namespace mirvel
