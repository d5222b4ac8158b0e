// Every look-up of a code or barcode reads an index, on the bundled SQLite:
// the statements the server's writer runs while each master-data family is
// created and changed through the API, barcodes are replaced and item,
// customer and supplier sheets are imported (new rows and updates) are
// traced, then planned; none scans a master-data table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "core/text_rules.h"
#include "import_fixture.h"

namespace mirvel::test {
namespace {

// The statements run on one connection from now until the end of the scope,
// each once, trigger bodies left out (their statements are traced too).
class StatementLog {
public:
    explicit StatementLog(Db& db) : db_(db) {
        db_.write([&](sqlite3* c) { sqlite3_trace_v2(c, SQLITE_TRACE_STMT, &StatementLog::trace, this); });
    }
    ~StatementLog() {
        db_.write([](sqlite3* c) { sqlite3_trace_v2(c, 0, nullptr, nullptr); });
    }
    std::set<std::string> statements() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return statements_;
    }

private:
    static int trace(unsigned, void* self, void*, void* text) {
        const std::string sql = static_cast<const char*>(text);
        auto* log = static_cast<StatementLog*>(self);
        const std::lock_guard<std::mutex> lock(log->mutex_);
        if (sql.rfind("--", 0) != 0) log->statements_.insert(sql);
        return 0;
    }

    Db& db_;
    std::mutex mutex_;
    std::set<std::string> statements_;
};

class LookupPlans : public ImportApiTest {};

std::string hex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
        out.push_back(' ');
    }
    return out;
}

TEST_F(LookupPlans, CodesAndBarcodesAreFoundThroughIndexes) {
    ApiClient& api = admin();
    std::set<std::string> statements;
    {
        StatementLog log(db());
        const struct Family {
            const char* path;
        } families[] = {{"/api/items"},     {"/api/warehouses"}, {"/api/customers"},     {"/api/suppliers"},
                        {"/api/units"},     {"/api/employees"},  {"/api/fund-accounts"}};
        int n = 0;
        for (const Family& f : families) {
            SCOPED_TRACE(f.path);
            const std::string name = "名" + std::to_string(++n);
            const HttpResult made = api.post(f.path, {{"code", "\u3000P1 "}, {"name", name}});
            ASSERT_EQ(made.status, 200) << made.body;
            const std::string path = std::string(f.path) + "/" + std::to_string(made.json()["id"].get<int64_t>());
            ASSERT_EQ(api.put(path, {{"code", "P1"}, {"name", name + "改"}}).status, 200);
            ASSERT_EQ(api.put(path, {{"code", "P2 "}, {"name", name}}).status, 200);
        }
        const HttpResult item = api.post("/api/items", {{"code", "B1"}, {"name", "n"}, {"barcode", "690 "}});
        ASSERT_EQ(item.status, 200) << item.body;
        const std::string item_path = "/api/items/" + std::to_string(item.json()["id"].get<int64_t>());
        ASSERT_EQ(api.put(item_path, {{"code", "B1"}, {"name", "n"}, {"barcode", "691"}}).status, 200);
        ASSERT_EQ(api.put(item_path + "/barcodes", {{"barcodes", {"691", "\u3000692"}}}).status, 200);

        const HttpResult items = upload(
            "/api/items/import",
            sheet_xlsx({"商品编码", "商品名称", "计量单位", "条码"},
                       {{"B1", "改名", "", "691|693"}, {"\u3000N1", "新品", "件", "694"}, {"P2", "", "", ""}}));
        ASSERT_EQ(items.status, 200) << items.body;
        for (const char* kind : {"customers", "suppliers"}) {
            const HttpResult r = upload(std::string("/api/") + kind + "/import",
                                        sheet_xlsx({"编码", "名称"}, {{"P2", "改"}, {"N1\u00A0", "新"}}));
            ASSERT_EQ(r.status, 200) << kind << " " << r.body;
        }
        statements = log.statements();
    }

    // Every statement that names a master-data table is planned; none scans
    // one, but for the live units an import reads whole once (a shop keeps a
    // few dozen) to find the sheet's unit texts among names and codes, and
    // the items that show a renamed unit's name, which a unit's rename reads
    // through every item (rare beside item writes, which an index of the
    // items by unit would slow).
    statements.erase("SELECT id, code, name, qty_decimals, status, version FROM unit WHERE is_deleted = 0 ORDER BY code;");
    statements.erase("UPDATE item SET unit = ?, updated_at = ?, updated_by = ? WHERE unit_id = ? AND is_deleted = 0 AND "
                     "unit <> ?;");
    static const std::regex kScan(R"(\bSCAN (item|item_barcode|customer|supplier|warehouse|unit|employee|fund_account)\b)");
    static const std::regex kStatement(R"(^\s*(SELECT|INSERT|UPDATE|DELETE|WITH)\b)", std::regex::icase);
    size_t planned = 0;
    db().write([&](sqlite3* c) {
        for (const std::string& sql : statements) {
            if (!std::regex_search(sql, kStatement)) continue;
            Stmt s(c, "EXPLAIN QUERY PLAN " + sql);
            std::string plan;
            while (s.step()) plan += s.text(3) + "\n";
            ++planned;
            EXPECT_FALSE(std::regex_search(plan, kScan)) << sql << "\n" << plan;
        }
    });
    EXPECT_GT(planned, 20u);

    // The trimmed look-ups ran on each of the seven code tables and on both
    // places a barcode is kept.
    const auto ran = [&](const std::string& table, const char* column) {
        const std::string lookup = "FROM " + table + " WHERE " + trimmed_code_sql(column) + " = ?";
        for (const std::string& sql : statements) {
            if (sql.find(lookup) != std::string::npos) return true;
        }
        return false;
    };
    for (const char* table : {"item", "warehouse", "customer", "supplier", "unit", "employee", "fund_account"}) {
        EXPECT_TRUE(ran(table, "code")) << table;
    }
    EXPECT_TRUE(ran("item", "barcode"));
    EXPECT_TRUE(ran("item_barcode", "barcode"));
}

// The indexes hold exactly the expression the look-ups write, and SQLite's
// trim with it removes byte for byte what the C++ trim removes.
TEST_F(LookupPlans, TheIndexesHoldTheTrimOfTheCode) {
    const struct Index {
        const char* table;
        const char* column;
    } indexes[] = {{"item", "code"},     {"warehouse", "code"}, {"customer", "code"},     {"supplier", "code"},
                   {"unit", "code"},     {"employee", "code"},  {"fund_account", "code"}, {"item", "barcode"},
                   {"item_barcode", "barcode"}};
    for (const Index& i : indexes) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = '" +
                         std::string(i.table) + "' AND instr(sql, '" + trimmed_code_sql(i.column) + "') > 0;"),
                  1)
            << i.table << "." << i.column;
    }
    const std::string values[] = {
        "\t\n\v\f\r A \u0085\u00A0\u1680",
        "\u2000\u2001\u2002\u2003\u2004\u2005B\u2006\u2007\u2008\u2009\u200A",
        "\u2028\u2029\u202F\u205F\u3000C D\u3000",
        "\u200BE\u200B",        // a zero-width space is no White_Space
        "\u180EF\uFEFF",        // nor the Mongolian vowel separator or the byte-order mark
        "\u00ADG",              // nor a soft hyphen
        "H\xE3\x80",            // a cut-off ideographic space stays
        "\x80I \xC2",           // broken UTF-8 around
        "\u3000",
        "",
    };
    db().read([&](sqlite3* c) {
        Stmt s(c, "SELECT " + trimmed_code_sql("?1") + ";");
        for (const std::string& v : values) {
            s.reset();
            s.bind(1, v);
            ASSERT_TRUE(s.step());
            EXPECT_EQ(s.text(0), trim_code(v)) << hex(v);
        }
    });
    EXPECT_EQ(trim_code("\t\n\v\f\r A \u0085\u00A0\u1680"), "A");
    EXPECT_EQ(trim_code("\u2028\u2029\u202F\u205F\u3000C D\u3000"), "C D");
    EXPECT_EQ(trim_code("\u200BE\u200B"), "\u200BE\u200B");
    EXPECT_EQ(trim_code("H\xE3\x80"), "H\xE3\x80");
}

} // namespace
} // namespace mirvel::test
