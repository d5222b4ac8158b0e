// Spreadsheets made by a real spreadsheet program, imported through the
// real server: typed cells (text and numeric codes, numbers, percentages,
// dates, booleans) read as a person sees them. And the other way: exports
// opened by that program show the same cells. LibreOffice converts; the
// tests skip when it is not installed (CI installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "import_fixture.h"
#include "support/paths.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the first executable soffice along PATH, or an empty string when there is none or PATH
// is unset; the fixture skips its tests on that empty result.
std::string find_soffice() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / "soffice";
        // An empty PATH entry is passed over, since joined with the name it would point into the
        // current directory.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// A file that can't be opened reads as an empty string, so a missing conversion result shows up as
// a failed import or an empty grid, not as an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Converts every input into `dir`/out in one run of the program.
bool convert(const std::string& soffice, const fs::path& dir, const std::vector<fs::path>& inputs,
             const std::string& to) {
    // The program gets a profile of its own below the working directory, so the run doesn't depend
    // on a user's settings or on an instance already open. The timeout ends a hung conversion
    // after 300 seconds.
    std::string cmd = "timeout 300 '" + soffice + "' -env:UserInstallation=file://" + (dir / "profile").string() +
                      " --headless --norestore --convert-to '" + to + "' --outdir '" + (dir / "out").string() + "'";
    for (const fs::path& input : inputs) cmd += " '" + input.string() + "'";
    // Both output streams go to the log, which the failing assertions print.
    cmd += " > '" + (dir / "soffice.log").string() + "' 2>&1";
    // A timeout or a program that can't start also ends with a status other than 0 and so counts
    // as failure.
    return std::system(cmd.c_str()) == 0;
}

// The fixture sheets are converted once for the suite, and the static members carry the result to
// each test; the server of the base fixture is still set up per test.
class OfficeImport : public ImportApiTest {
protected:
    static void SetUpTestSuite() {
        soffice_ = find_soffice();
        // Leaves dir_ empty and converted_ false. SetUp looks at soffice_ first, so this reads as
        // a skip and not as a failed conversion.
        if (soffice_.empty()) return;
        dir_ = temp_dir("office-import");
        const fs::path fixtures = source_dir() / "tests" / "fixtures" / "import";
        std::vector<fs::path> inputs;
        for (const char* name : {"items", "customers", "customers-bad", "receivable"}) {
            inputs.push_back(fixtures / (std::string(name) + ".fods"));
        }
        // The outcome is only stored here; SetUp asserts it, so each test fails with the log at
        // hand.
        converted_ = convert(soffice_, dir_, inputs, "xlsx:Calc MS Excel 2007 XML");
    }
    static void TearDownTestSuite() {
        // The error code overload keeps a failed removal from throwing, and the check skips the
        // case where no directory was made.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    void SetUp() override {
        // Returns before the base SetUp runs. GoogleTest calls TearDown even after a skip, so the
        // base TearDown must cope with a SetUp that never happened.
        if (soffice_.empty()) GTEST_SKIP() << "soffice not installed (libreoffice-calc-nogui)";
        ASSERT_TRUE(converted_) << read_file(dir_ / "soffice.log");
        ImportApiTest::SetUp();
    }

    // Takes the fixture name without its extension; the name must be one of those converted in
    // SetUpTestSuite.
    static std::string made_by_office(const std::string& name) { return read_file(dir_ / "out" / (name + ".xlsx")); }

    // Opens `bytes` in the spreadsheet program and reads its CSV back.
    Grid shown_by_office(const std::string& bytes, const std::string& name) {
        const fs::path input = dir_ / (name + ".xlsx");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the program opens the file.
        std::ofstream(input, std::ios::binary) << bytes;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a
        // failure the grid read below won't match either.
        EXPECT_TRUE(convert(soffice_, dir_, {input}, "csv:Text - txt - csv (StarCalc):44,34,76,1"))
            << read_file(dir_ / "soffice.log");
        return parse_csv(read_file(dir_ / "out" / (name + ".csv")));
    }

    // Gives JSON null for a code that isn't listed, so the callers can tell a code read wrongly
    // from a wrong field.
    json listed(const std::string& path, const std::string& code) {
        for (const json& row : admin().get(path).json()) {
            if (row["code"] == code) return row;
        }
        return nullptr;
    }

    // Shared by the whole suite: written in SetUpTestSuite and only read by the tests.
    static inline std::string soffice_;
    static inline fs::path dir_;
    static inline bool converted_ = false;
};

// The codes are the first thing checked, since text 001 and number 1002 must both survive as
// written for the lookups to succeed.
TEST_F(OfficeImport, ItemsWithTypedCells) {
    const HttpResult r = upload("/api/items/import", made_by_office("items"), "items.xlsx");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 3);
    const json a = listed("/api/items", "001");
    ASSERT_FALSE(a.is_null()) << "a text code keeps its zeros";
    EXPECT_EQ(a["barcode"], "6901234567892");  // a number cell, read without exponent
    EXPECT_EQ(a["tax_rate_bp"], 1300);          // 13% is 13 per cent
    EXPECT_EQ(a["status"], true);
    const json b = listed("/api/items", "1002");
    ASSERT_FALSE(b.is_null()) << "a numeric code reads as its digits";
    EXPECT_EQ(b["tax_rate_bp"], 650);
    EXPECT_EQ(b["unit"], "箱");
    EXPECT_EQ(b["status"], false);
    const json c = listed("/api/items", "A-3");
    // Two long barcodes share one cell and must come out separate and in order.
    EXPECT_EQ(c["barcodes"], json({"6900000000011", "6900000000028"}));
    EXPECT_EQ(c["tax_rate_bp"], 900);
}

TEST_F(OfficeImport, CustomersAndOpeningReceivables) {
    HttpResult r = upload("/api/customers/import", made_by_office("customers"));
    ASSERT_EQ(r.status, 200) << r.body;
    const json c01 = listed("/api/customers", "C-01");
    EXPECT_EQ(c01["phone"], "13800001111");
    // The limit arrives as 1234.50 yuan whatever the cell's display format, and is kept as 123450
    // cents.
    EXPECT_EQ(c01["credit_limit_cents"], 123450);
    EXPECT_EQ(c01["status"], true);
    const json c2002 = listed("/api/customers", "2002");
    EXPECT_EQ(c2002["status"], false);
    EXPECT_EQ(c2002["credit_limit_cents"], 0);

    r = upload("/api/openings/receivable/import", made_by_office("receivable"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 2);
    db().read([&](sqlite3* conn) {
        // Ordering by amount makes 80.00 come before 1500.25 whatever order the rows were written
        // in.
        Stmt s(conn, "SELECT biz_date, due_date, amount_cents FROM ar_ap_entry WHERE opening = 1 ORDER BY amount_cents;");
        // Inside the lambda an ASSERT leaves only the lambda, which is enough here because nothing
        // follows it.
        ASSERT_TRUE(s.step());
        // The two bars with nothing between them show a due date left empty; the date itself is a
        // leap day that must not shift.
        EXPECT_EQ(s.text(0) + "|" + s.text(1) + "|" + std::to_string(s.i64(2)), "2024-02-29||8000");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0) + "|" + s.text(1) + "|" + std::to_string(s.i64(2)), "2024-03-05|2024-04-04|150025");
    });
}

TEST_F(OfficeImport, ProblemsOfAnOfficeFile) {
    // The same refusals as for sheets built by the tests, so cell types of a real file don't
    // change the row numbers or the wording.
    const HttpResult r = upload("/api/customers/import", made_by_office("customers-bad"));
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["errors"],
              json::parse(R"([{"row":2,"column":"名称","reason":"新增客户时不能为空"},
                              {"row":3,"column":"信用额度（元）","reason":"应为不小于 0 的金额，最多两位小数"},
                              {"row":4,"column":"启用","reason":"应为 是/否、1/0、TRUE/FALSE 或 启用/停用"}])"));
}

TEST_F(OfficeImport, ExportsOpenWithTheSameCells) {
    gen::ItemRow row;
    row.code = "001";
    // A name that begins with an equals sign must be written as text; as a formula the program
    // would show its result instead.
    row.name = "=青柚";
    row.tax_rate_bp = 1300;
    row.unit_id = 3;
    const int64_t id = services().item.create(row).id;
    // Set directly in the table. Thirteen digits must come back whole, not as a rounded number or
    // with an exponent.
    exec("UPDATE item SET barcode = '6901234567892' WHERE id = " + std::to_string(id) + ";");
    gen::CustomerRow customer;
    // Code, phone and tax number all begin with 0, which is lost as soon as one of them is
    // exported as a number.
    customer.code = "0007";
    customer.name = "青柚商行";
    customer.phone = "02155550000";
    customer.tax_no = "0913";
    customer.credit_limit_cents = 123456;
    services().customer.create(customer);

    const HttpResult items = admin().get("/api/items/export");
    // This export names no format and is opened as a workbook, while the customer export below
    // asks for xlsx; both must work.
    ASSERT_EQ(items.status, 200);
    EXPECT_EQ(shown_by_office(items.body, "items-export"),
              (Grid{{"商品编码", "商品名称", "规格", "计量单位", "分类路径", "条码", "税率%", "启用"},
                    {"001", "=青柚", "", "个", "", "6901234567892", "13.00", "是"}}));
    const HttpResult customers = admin().get("/api/customers/export?format=xlsx");
    ASSERT_EQ(customers.status, 200);
    EXPECT_EQ(shown_by_office(customers.body, "customers-export"),
              (Grid{{"编码", "名称", "联系人", "电话", "税号", "信用额度（元）", "地址", "启用"},
                    {"0007", "青柚商行", "", "02155550000", "0913", "1234.56", "", "是"}}));
    const HttpResult tmpl = admin().get("/api/customers/template");
    // The grid has a header and nothing else, so the template must hold no example row.
    EXPECT_EQ(shown_by_office(tmpl.body, "customer-template"),
              (Grid{{"编码", "名称", "联系人", "电话", "税号", "信用额度（元）", "地址", "启用"}}));
}

} // namespace
} // namespace mirvel::test
