/*
 * Checks ZipArchive against archives that make_zip assembles in memory, some with header fields
 * altered through entry overrides, options or direct byte edits. Opening an archive reads its
 * directory and extract then works on one entry, so each refusal is expected at one of those two
 * stages. The calls run inside refusal, whose result is compared with the expected message; an
 * empty string stands for no refusal. Sizes past the limits are only declared in headers, so no
 * data of that size is built.
 */
#include "core/zip_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "import_refusal.h"
#include "zip_test_support.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Opens and extracts in one call, so a refusal caught around it may come from either stage. at(0)
// throws on an archive without entries.
std::string extract_only(const std::string& zip_bytes) {
    ZipArchive zip(zip_bytes);
    return zip.extract(zip.entries().at(0));
}

} // namespace

TEST(ZipReader, ReadsDirectoryAndEntries) {
    std::string bytes = make_zip({{"a.xml", "<a/>"}, {"b.xml", std::string(5000, 'b'), true}, {"a.xml", "dup"}});
    ZipArchive zip(bytes);
    ASSERT_EQ(zip.entries().size(), 3u);
    EXPECT_EQ(zip.entries()[1].method, 8);
    EXPECT_EQ(zip.entries()[1].size, 5000u);
    EXPECT_LT(zip.entries()[1].compressed_size, 5000u);
    EXPECT_EQ(zip.extract(*zip.find("a.xml")), "<a/>");  // first of a repeated name
    EXPECT_EQ(zip.extract(*zip.find("b.xml")), std::string(5000, 'b'));
    EXPECT_EQ(zip.find("c.xml"), nullptr);
    // Lookup is case-sensitive, and a name that is not there gives null instead of a refusal.
    EXPECT_EQ(zip.find("A.XML"), nullptr);
    // Both entries named a.xml count, though find reaches only the first.
    EXPECT_EQ(zip.total_size(), 4u + 5000u + 3u);
}

TEST(ZipReader, StoredAndDeflatedGiveTheSameBytes) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "<row r=\"" + std::to_string(i) + "\">中文</row>";
    EXPECT_EQ(extract_only(make_zip({{"x", text, false}})), text);
    // Level 0 puts the text in deflate's stored blocks, the others compress it, so the inflater
    // meets different block kinds for the same text.
    for (int level : {0, 1, 9}) {
        TestEntry e{"x", text, true};
        e.payload = deflate_raw(text, level);
        EXPECT_EQ(extract_only(make_zip({e})), text) << level;
    }
    TestEntry zero{"x", "", true};
    zero.payload = "";  // declared 0: the data is not looked at
    EXPECT_EQ(extract_only(make_zip({zero})), "");
}

TEST(ZipReader, EndRecordSearch) {
    EXPECT_EQ(extract_only(make_zip({{"a", "x"}}, ZipOptions::with_comment("a comment"))), "x");
    // The comment length field has 16 bits, so 65535 bytes is the longest tail the search has to
    // cover. with_trailing leaves that field at 0, so the length need not match the bytes after
    // the record.
    EXPECT_EQ(extract_only(make_zip({{"a", "x"}}, ZipOptions::with_trailing(std::string(65535, 'z')))), "x");
    EXPECT_EQ(refusal([&] { ZipArchive z(make_zip({{"a", "x"}}, ZipOptions::with_trailing(std::string(65536, 'z')))); }),
              "文件不是有效的 xlsx（找不到 ZIP 目录）");
    // The record nearest the end wins: here a bogus one without entries.
    std::string bogus = std::string("PK\x05\x06", 4) + std::string(18, '\0') + "pad";
    // bogus is a full 22-byte record (4 signature bytes and 18 zeros) with 3 bytes after it. Its
    // count of 0 makes the archive look empty, hence this message although entry "a" is present.
    EXPECT_EQ(refusal([&] { ZipArchive z(make_zip({{"a", "x"}}, ZipOptions::with_trailing(bogus))); }), "xlsx 缺少 workbook.xml");
}

TEST(ZipReader, Refusals) {
    std::string ok = make_zip({{"a", "data"}});
    TestEntry enc{"a", "data"};
    enc.flags = 1;
    TestEntry bad_method{"a", "data"};
    bad_method.method = 12;
    TestEntry stored_mismatch{"a", "data"};
    stored_mismatch.declared_size = 5;
    TestEntry beyond{"a", "data"};
    // 1000 also differs from the declared size of 4, so the bounds check has to come before the
    // comparison of stored sizes.
    beyond.compressed_size = 1000;
    // The text has 11 bytes. Declaring 10 and then 12 covers output that is longer and shorter
    // than promised.
    TestEntry deflate_short{"a", "hello world", true};
    deflate_short.declared_size = 10;
    TestEntry deflate_long{"a", "hello world", true};
    deflate_long.declared_size = 12;
    TestEntry deflate_garbage{"a", "hello", true};
    // The low three bits of 0xff announce a final block of type 3, which deflate reserves as
    // invalid.
    deflate_garbage.payload = "\xff\xff\xff\xff";
    TestEntry deflate_cut{"a", std::string(3000, 'q') + "tail", true};
    // The compressed size follows the payload, so 5 bytes pass the bounds check and the failure
    // comes from inflating.
    deflate_cut.payload = deflate_raw(deflate_cut.data).substr(0, 5);

    std::string bad_local = ok;
    // Byte 0 belongs to the first local header's signature. The directory is untouched, so the
    // archive still opens.
    bad_local[0] = 'X';

    // In the table, 21 bytes is one short of an end record, 0xFFFF and 0xFFFFFFFF are the ZIP64
    // marker values, and directory offset 0 lands on a local header.
    struct Case {
        const char* what;
        std::string bytes;
        // True when opening must succeed and only extract refuses.
        bool at_extract;
        const char* message;
    } cases[] = {
        {"21 bytes", std::string(21, '\0'), false, "文件不是有效的 xlsx（ZIP 过短）"},
        {"no end record", std::string(100, 'x'), false, "文件不是有效的 xlsx（找不到 ZIP 目录）"},
        {"zip64 count", make_zip({{"a", "x"}}, ZipOptions::with_count(0xFFFF)), false, "暂不支持 ZIP64 格式的 xlsx"},
        {"zip64 offset", make_zip({{"a", "x"}}, ZipOptions::with_dir_offset(0xFFFFFFFFu)), false,
         "暂不支持 ZIP64 格式的 xlsx"},
        {"offset beyond", make_zip({{"a", "x"}}, ZipOptions::with_dir_offset(100000)), false, "xlsx 的 ZIP 目录位置无效"},
        {"no entries", make_zip({}), false, "xlsx 缺少 workbook.xml"},
        {"count too high", make_zip({{"a", "x"}}, ZipOptions::with_count(2)), false, "xlsx 的 ZIP 目录损坏"},
        {"directory points at data", make_zip({{"a", "x"}}, ZipOptions::with_dir_offset(0)), false,
         "xlsx 的 ZIP 目录损坏"},
        {"encrypted", make_zip({enc}), true, "xlsx 已加密，无法读取"},
        {"local header", bad_local, true, "xlsx 的 ZIP 数据头损坏"},
        {"data beyond", make_zip({beyond}), true, "xlsx 的 ZIP 数据越界"},
        {"stored sizes differ", make_zip({stored_mismatch}), true, "xlsx 的 ZIP 数据长度不一致"},
        {"method", make_zip({bad_method}), true, "xlsx 使用了不支持的压缩方式"},
        {"declared one less", make_zip({deflate_short}), true, "xlsx 解压失败（文件可能已损坏）"},
        {"declared one more", make_zip({deflate_long}), true, "xlsx 解压失败（文件可能已损坏）"},
        {"garbage deflate", make_zip({deflate_garbage}), true, "xlsx 解压失败（文件可能已损坏）"},
        {"truncated deflate", make_zip({deflate_cut}), true, "xlsx 解压失败（文件可能已损坏）"},
    };
    for (const auto& c : cases) {
        if (c.at_extract) {
            // Held by pointer so that the archive built inside the first lambda is still there for
            // the second.
            std::unique_ptr<ZipArchive> zip;
            EXPECT_EQ(refusal([&] { zip = std::make_unique<ZipArchive>(c.bytes); }), "") << c.what;
            ASSERT_TRUE(zip) << c.what;
            EXPECT_EQ(refusal([&] { zip->extract(zip->entries().at(0)); }), c.message) << c.what;
        } else {
            EXPECT_EQ(refusal([&] { ZipArchive z(c.bytes); }), c.message) << c.what;
        }
    }
}

TEST(ZipReader, LocalHeaderNearTheEnd) {
    // A directory entry whose local header offset points into the last bytes.
    std::string bytes = make_zip({{"a", "x"}});
    // The archive has 30 + 1 + 1 + 47 + 22 = 101 bytes, so its single directory entry starts at
    // 32.
    size_t dir = bytes.size() - 22 - (46 + 1);
    // 101 - 10 = 91, where a 30-byte local header no longer fits.
    uint32_t near_end = static_cast<uint32_t>(bytes.size() - 10);
    // The offset field sits at byte 42 of a directory entry, low byte first.
    for (int k = 0; k < 4; ++k) bytes[dir + 42 + k] = static_cast<char>((near_end >> (8 * k)) & 0xFF);
    ZipArchive zip(bytes);
    EXPECT_EQ(refusal([&] { zip.extract(zip.entries()[0]); }), "xlsx 的 ZIP 数据头损坏");
}

TEST(ZipReader, WrongCrcIsNotChecked) {
    std::string bytes = make_zip({{"a", "content"}});
    bytes[14] ^= 0x55;  // local header CRC
    EXPECT_EQ(extract_only(bytes), "content");
}

TEST(ZipReader, EntrySizeLimit) {
    // 64 MiB of zeros deflate to about 64 KiB.
    std::string big(kZipMaxEntrySize, '\0');
    TestEntry at_limit{"big", big, true};
    // The limit itself is still accepted; one byte more is refused below.
    EXPECT_EQ(extract_only(make_zip({at_limit})).size(), kZipMaxEntrySize);
    big.clear();
    big.shrink_to_fit();

    TestEntry over{"big", "x", true};
    over.declared_size = static_cast<uint32_t>(kZipMaxEntrySize + 1);
    over.payload = "not deflate at all";  // refused before any decompression
    EXPECT_EQ(refusal([&] { extract_only(make_zip({over})); }), "xlsx 内容过大，请拆分后再导入");

    TestEntry huge{"huge", "x", false};
    // Stored sizes 1 and 0xFFFFFFF0 also disagree, so the size limit must be tested before that
    // comparison.
    huge.declared_size = 0xFFFFFFF0u;
    huge.compressed_size = 1;
    EXPECT_EQ(refusal([&] { extract_only(make_zip({huge})); }), "xlsx 内容过大，请拆分后再导入");
}

TEST(ZipReader, TotalDeclaredSize) {
    TestEntry a{"a", "x"};
    a.declared_size = static_cast<uint32_t>(kZipMaxTotalSize / 2);
    // The payload stays a plain "x". That does no harm here, as these entries are never extracted
    // and only their declared sizes are added up.
    a.method = 8;
    TestEntry b = a;
    b.name = "b";
    ZipArchive exact(make_zip({a, b}));
    EXPECT_EQ(exact.total_size(), kZipMaxTotalSize);
    EXPECT_EQ(refusal([&] { exact.check_total_size(); }), "");
    // One more byte tips the sum over the limit. Opening still succeeds, because the total is
    // refused only by check_total_size.
    TestEntry c{"c", "y"};
    std::string over = make_zip({a, b, c});
    ZipArchive zip(over);
    EXPECT_EQ(refusal([&] { zip.check_total_size(); }), "xlsx 解压后体积过大，请拆分后再导入");
}
