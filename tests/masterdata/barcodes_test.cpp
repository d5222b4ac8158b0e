// Item barcodes: cleaning, replacing and conflicts with other items.
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "masterdata/item_barcodes.h"

namespace mirvel::test {
namespace {

// Checks barcode lists at two levels: normalize_barcodes on its own over a table of inputs, then
// replace_item_barcodes against a migrated database. Results are read back through item_barcodes
// and straight from the barcode column of item, so both places a barcode lives in are covered. The
// helper methods insert item rows by plain SQL, past any service, and flatten a list into strings
// where "*" marks the primary. Within a test the order of calls matters, because each replacement
// starts from the list the previous one left.
class BarcodeTest : public MigratedDb {
protected:
    // The counter is static, so ids climb from 501 across the tests of one process; use the
    // returned id, never a fixed one. The barcode goes into the item column alone, without an
    // item_barcode row.
    int64_t item(const std::string& code, const std::string& barcode = "", int deleted = 0) {
        static int64_t next = 500;
        ++next;
        exec("INSERT INTO item (id, code, name, barcode, is_deleted, created_at, updated_at) VALUES (" +
             std::to_string(next) + ", '" + code + "', 'n', '" + barcode + "', " + std::to_string(deleted) +
             ", 'now', 'now');");
        return next;
    }
    std::vector<std::string> codes_of(int64_t id) {
        std::vector<std::string> out;
        for (const auto& row : item_barcodes(db(), id)) out.push_back(row.barcode + (row.primary ? "*" : ""));
        return out;
    }
    std::string primary_column(int64_t id) {
        return text("SELECT barcode FROM item WHERE id = " + std::to_string(id) + ";");
    }
};

TEST(NormalizeBarcodes, Table) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        const char* error;
    } cases[] = {
        {{}, {}, ""},
        {{"", " ", "\t\r\n"}, {}, ""},
        {{" 690 ", "\t691\r\n"}, {"690", "691"}, ""},
        {{"abc", "ABC"}, {"abc", "ABC"}, ""},
        {{"\v692\f"}, {"692"}, ""},
        {{"\xC2\xA0" "693"}, {"693"}, ""},
        {{"\u3000" "694\u2003", "\u200B" "695"}, {"694", "\u200B" "695"}, ""},
        {{"690", " 690"}, {}, "条码重复：690"},
        {{"690", "\u3000" "690"}, {}, "条码重复：690"},
        // Held as stored: kept byte for byte, and two held alike both stay.
        {{" 696", "696\u3000"}, {" 696", "696\u3000"}, ""},
        {{" 696", "696"}, {}, "条码重复：696"},
    };
    // Matters only for inputs equal to one of these strings: " 696" stays untrimmed, but a plain
    // "696" is not held and clashes with the cleaned form of " 696".
    const std::unordered_set<std::string> held = {" 696", "696\u3000"};
    for (const Case& c : cases) {
        std::string message;
        std::vector<std::string> got;
        // When the call throws, got is never assigned, so only the code and message are compared
        // in that case.
        const std::string code = error_code_of([&] { got = normalize_barcodes(c.in, held); }, &message);
        if (*c.error) {
            EXPECT_EQ(code, "INVALID_INPUT");
            EXPECT_EQ(message, c.error);
        } else {
            EXPECT_EQ(code, "");
            EXPECT_EQ(got, c.out);
        }
    }
}

TEST_F(BarcodeTest, ReplaceWritesTheCleanedListFirstPrimary) {
    const int64_t id = item("A");
    replace_item_barcodes(db(), id, {" 111 ", "\t222\r\n", ""});
    EXPECT_EQ(codes_of(id), (std::vector<std::string>{"111*", "222"}));
    EXPECT_EQ(primary_column(id), "111");
    // The same two codes in another order: the primary follows the position in the list, not the
    // earlier flag.
    replace_item_barcodes(db(), id, {"222", "111"});
    EXPECT_EQ(codes_of(id), (std::vector<std::string>{"222*", "111"}));
    EXPECT_EQ(primary_column(id), "222");
    replace_item_barcodes(db(), id, {" "});
    EXPECT_TRUE(codes_of(id).empty());
    // In SQL, NULL = '' is not true, so a count of 1 shows that the column holds an empty string
    // and not NULL.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item WHERE barcode = '' AND id = " + std::to_string(id) + ";"), 1);
}

TEST_F(BarcodeTest, PrimaryReadsFirstWhateverItsRowId) {
    const int64_t id = item("A");
    // The primary gets the higher row id, so reading by id alone would put "second" in front.
    exec("INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES (1, " + std::to_string(id) +
         ", 'second', 0, 'now'), (2, " + std::to_string(id) + ", 'first', 1, 'now');");
    EXPECT_EQ(codes_of(id), (std::vector<std::string>{"first*", "second"}));
}

TEST_F(BarcodeTest, ConflictsAndRefusalsWriteNothing) {
    const int64_t mine = item("MINE");
    replace_item_barcodes(db(), mine, {"keep"});
    const int64_t listed = item("LISTED");
    replace_item_barcodes(db(), listed, {"L1", "L2"});
    item("COLUMN", "C1");                    // held only in item.barcode
    // Its barcode is written while the item is live and the flag is set afterwards, which leaves
    // D1 held by a deleted item.
    const int64_t gone = item("GONE", "", 0);
    replace_item_barcodes(db(), gone, {"D1"});
    exec("UPDATE item SET is_deleted = 1 WHERE id = " + std::to_string(gone) + ";");

    struct Case {
        int64_t item;
        std::vector<std::string> list;
        const char* code;
        const char* message;
    } cases[] = {
        {mine, {"new", "L2"}, "DUPLICATE_BARCODE", "条码已被商品占用：L2（LISTED）"},
        {mine, {"C1"}, "DUPLICATE_BARCODE", "条码已被商品占用：C1（COLUMN）"},
        {mine, {"D1"}, "DUPLICATE_BARCODE", "条码已被商品占用：D1（GONE）"},
        {mine, {"x", "x "}, "INVALID_INPUT", "条码重复：x"},
        {424242, {"x", "x"}, "NOT_FOUND", "商品不存在"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(error_code_of([&] { replace_item_barcodes(db(), c.item, c.list); }, &message), c.code);
        EXPECT_EQ(message, c.message);
        // In the first case "new" is free and only "L2" clashes, so a write made before the full
        // check would show up here.
        EXPECT_EQ(codes_of(mine), std::vector<std::string>{"keep*"});
    }
    // Its own barcode is no conflict; a deleted item's list can be replaced.
    EXPECT_EQ(error_code_of([&] { replace_item_barcodes(db(), mine, {"new", "keep"}); }), "");
    EXPECT_EQ(error_code_of([&] { replace_item_barcodes(db(), gone, {}); }), "");
    // D1 was refused in the table above; emptying the deleted item's list has released it.
    EXPECT_EQ(error_code_of([&] { replace_item_barcodes(db(), mine, {"D1"}); }), "");
}

} // namespace
} // namespace mirvel::test
