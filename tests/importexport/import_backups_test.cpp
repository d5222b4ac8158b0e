// The backups imports take: a sheet without data rows takes none and changes
// nothing, and each of the seven import kinds keeps only its five newest
// backups, never deleting the one a staged restore names.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backup/restore.h"
#include "import_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// One import kind: the tag its backup names carry, the endpoint, and a sheet that the endpoint
// accepts.
struct KindCase {
    const char* tag;
    const char* path;
    std::vector<std::string> header;
    Rows rows;  // one good row
};

// The opening rows refer to A1, C1 and S1, so add_business must run before they are uploaded. The
// table is static, which keeps the returned reference valid for the callers' loops.
const std::vector<KindCase>& kinds() {
    static const std::vector<KindCase> cases = {
        {"pre-import-item", "/api/items/import", {"商品编码", "商品名称", "计量单位"}, {{"N1", "新商品", "件"}}},
        {"pre-import-supplier", "/api/suppliers/import", {"编码", "名称"}, {{"NS", "新供应商"}}},
        {"pre-import-customer", "/api/customers/import", {"编码", "名称"}, {{"NC", "新客户"}}},
        {"pre-opening-stock",
         "/api/openings/stock/import",
         {"仓库编码", "商品编码", "数量", "成本单价（元）"},
         {{"MAIN", "A1", "2", "3.00"}}},
        {"pre-opening-receivable",
         "/api/openings/receivable/import",
         {"客户编码", "金额（元）", "业务日期"},
         {{"C1", "10", "2024-01-02"}}},
        {"pre-opening-payable",
         "/api/openings/payable/import",
         {"供应商编码", "金额（元）", "业务日期"},
         {{"S1", "10", "2024-01-02"}}},
        {"pre-opening-fund", "/api/openings/fund/import", {"账户编码", "期初余额（元）"}, {{"CASH", "5"}}},
    };
    return cases;
}

// Six older backups of a kind, oldest first, as earlier imports left them.
std::vector<std::string> older_names(const std::string& tag) {
    std::vector<std::string> names;
    // The first three share one second and differ by their suffix alone: none, -1, -2. Plain name
    // order would put -1.db before .db, as a dash sorts below a dot, and so take the oldest for
    // the newest of the three.
    for (const char* stamp : {"20200101-000000-", "20200101-000000-", "20200101-000000-", "20200102-000000-",
                              "20200103-080000-", "20200103-090000-"}) {
        names.push_back("app-" + std::string(stamp) + tag);
    }
    names[0] += ".db";
    names[1] += "-1.db";
    names[2] += "-2.db";
    for (size_t i = 3; i < names.size(); ++i) names[i] += ".db";
    return names;
}

class ImportBackups : public ImportApiTest {
protected:
    // The folder may not exist before the first backup, so it is created here. The content is no
    // database, since these tests look at names alone.
    void plant(const std::string& name) {
        std::filesystem::create_directories(backup_dir());
        std::ofstream(backup_dir() / name) << "old backup";
    }
    void add_business() {
        add_item("A1", "甲");
        add_customer("C1", "客户甲");
        add_supplier("S1", "供应商甲");
    }
};

TEST_F(ImportBackups, SheetsWithoutDataRowsTakeNoBackup) {
    add_business();
    for (const KindCase& k : kinds()) {
        // The state is taken again for each kind, so a failure names the kind that changed
        // something.
        const Unchanged before = state();
        const HttpResult r = upload(k.path, sheet_xlsx(k.header, {}));
        // The two families answer an empty sheet differently: master imports succeed with zero
        // counts and an empty backup name, while openings refuse it with 400.
        if (std::string(k.tag).rfind("pre-import-", 0) == 0) {
            ASSERT_EQ(r.status, 200) << k.tag << " " << r.body;
            EXPECT_EQ(r.json(), (json{{"ok", true}, {"inserted", 0}, {"updated", 0}, {"backup", ""}})) << k.tag;
        } else {
            expect_envelope(r, 400, "IMPORT_INVALID", "表格中没有数据行");
        }
        // No backup, no audit row, nothing else.
        expect_unchanged(before, k.tag);
    }
    // An empty opening sheet leaves every kind open for the real one.
    for (const json& kind : admin().get("/api/openings/status").json()) EXPECT_EQ(kind["allowed"], true) << kind;
}

TEST_F(ImportBackups, EachKindKeepsItsFiveNewest) {
    add_business();
    // Neighbours no import retention may touch.
    const std::set<std::string> others = {"app-20200101-000000-manual.db", "app-20200101-000000-daily.db",
                                          "app-20200101-000000-pre-import-items.db",
                                          "app-20200101-000000-pre-import-item-old.db", "pre-restore-20200101-000000.db"};
    // Two of these names merely begin like the item tag, pre-import-items and pre-import-item-old,
    // so matching by prefix would count them in and delete them.
    for (const std::string& name : others) plant(name);
    // The set grows from kind to kind, so each comparison also shows that the import left the
    // backups of the earlier kinds alone.
    std::set<std::string> expected = others;
    for (const KindCase& k : kinds()) {
        const std::vector<std::string> older = older_names(k.tag);
        for (const std::string& name : older) plant(name);
        const HttpResult r = upload(k.path, sheet_xlsx(k.header, k.rows));
        ASSERT_EQ(r.status, 200) << k.tag << " " << r.body;
        const std::string made = r.json()["backup"];
        EXPECT_NE(made.find(k.tag), std::string::npos) << made;
        // The new one and the four newest before it; the oldest two go.
        expected.insert(made);
        // Six old backups and the new one make seven, so two must go to leave five: the unsuffixed
        // name and its -1 neighbour.
        expected.insert(older.begin() + 2, older.end());
        EXPECT_EQ(backups(), expected) << k.tag;
    }
}

TEST_F(ImportBackups, TheBackupOfAStagedRestoreStays) {
    const std::vector<std::string> older = older_names("pre-import-item");
    for (const std::string& name : older) plant(name);
    RestoreRequestInfo request;
    // The oldest backup is staged, the one that retention would otherwise delete first.
    request.file = older[0];
    request.source = path_to_utf8(std::filesystem::absolute(backup_dir() / older[0]));
    request.actor = "admin";
    std::string error;
    // Without a written request the backup would have no protection and the rest would prove
    // nothing, so the test stops here on failure.
    ASSERT_TRUE(write_restore_request(server().data_dir(), request, error)) << error;

    const HttpResult r = upload("/api/items/import", sheet_xlsx({"商品编码", "商品名称", "计量单位"}, {{"N1", "新商品", "件"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The staged file comes on top of the five newest and takes none of their places: four older
    // ones, the new one and the staged one make six. The second oldest still goes.
    std::set<std::string> expected(older.begin() + 2, older.end());
    expected.insert(older[0]);
    expected.insert(r.json()["backup"].get<std::string>());
    EXPECT_EQ(backups(), expected);
}

} // namespace
} // namespace mirvel::test
