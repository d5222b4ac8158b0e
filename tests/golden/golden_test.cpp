// Every report and document answer of one shop, kept as golden files: JSON
// pages, CSV and XLSX downloads, print models. A change that alters any of
// them on purpose re-records them (the failure prints the command).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "golden/golden_answers.h"
#include "golden/golden_shop.h"

using namespace mirvel::test;

namespace {

// One GET request and the file its answer is kept in. The path is stored with its names in braces;
// check_all sends the expanded form but writes this one into the golden text, so a request line
// stays readable and free of row ids.
struct Case {
    std::string name;  // the golden file's name
    std::string path;  // "{name}" stands for the id of that name
};

// The JSON page and both downloads of one report and filter.
void add_formats(std::vector<Case>& cases, const std::string& name, const std::string& path) {
    // A path that already has a filter goes on with "&": "stock-ledger?biz_category=GIFT" becomes
    // "stock-ledger?biz_category=GIFT&format=csv".
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    // The format is part of the case name, which keeps the three files apart; GoldenFolder adds
    // ".txt", giving "stock-balance.json.txt".
    cases.push_back({name + ".json", path});
    cases.push_back({name + ".csv", path + sep + "format=csv"});
    cases.push_back({name + ".xlsx", path + sep + "format=xlsx"});
}

// Leaves out the shop's April documents: po2, so2, si4 and draft1.
const std::string kMarch = "from=2026-03-01&to=2026-03-31";

// Most reports come once without a filter and again with one. Paths keep their braces here,
// because the ids are not known until the shop is built.
std::vector<Case> report_cases() {
    std::vector<Case> c;
    add_formats(c, "stock-balance", "/api/reports/stock-balance");
    add_formats(c, "stock-balance.main-hide-zero", "/api/reports/stock-balance?warehouse_id={wh.main}&hide_zero=1");
    add_formats(c, "inventory-summary", "/api/reports/inventory-summary");
    add_formats(c, "inventory-summary.march", "/api/reports/inventory-summary?" + kMarch);
    add_formats(c, "stock-ledger", "/api/reports/stock-ledger");
    add_formats(c, "stock-ledger.apple-in", "/api/reports/stock-ledger?item_id={item.apple}&flow=in&" + kMarch);
    add_formats(c, "stock-ledger.gift", "/api/reports/stock-ledger?biz_category=GIFT");
    // Paging cases are pushed singly, as JSON without the downloads. This one skips five rows and
    // asks for the next five.
    c.push_back({"stock-ledger.page-2", "/api/reports/stock-ledger?limit=5&offset=5"});
    add_formats(c, "goods-flow", "/api/reports/goods-flow?" + kMarch);
    add_formats(c, "goods-flow.south", "/api/reports/goods-flow?warehouse_id={wh.south}");
    add_formats(c, "sales-profit", "/api/reports/sales-profit");
    add_formats(c, "sales-profit.march", "/api/reports/sales-profit?" + kMarch + "&customer_id={customer.east}");
    add_formats(c, "sales-summary", "/api/reports/sales-summary");
    add_formats(c, "sales-summary.salesperson", "/api/reports/sales-summary?dimension=salesperson");
    add_formats(c, "sales-detail", "/api/reports/sales-detail");
    add_formats(c, "sales-detail.march-pear", "/api/reports/sales-detail?" + kMarch + "&item_id={item.pear}");
    c.push_back({"sales-detail.page-2", "/api/reports/sales-detail?limit=2&offset=2"});
    c.push_back({"dashboard", "/api/reports/dashboard"});
    // The date is that of doc.si1, so the answer is tied to a day with a sale and not to the
    // pinned one.
    c.push_back({"dashboard.march-6", "/api/reports/dashboard?today=2026-03-06"});
    add_formats(c, "purchase-detail", "/api/reports/purchase-detail");
    add_formats(c, "purchase-detail.north", "/api/reports/purchase-detail?supplier_id={supplier.north}");
    add_formats(c, "purchase-summary", "/api/reports/purchase-summary");
    add_formats(c, "purchase-summary.item", "/api/reports/purchase-summary?by=item&" + kMarch);
    add_formats(c, "other-flow-summary", "/api/reports/other-flow-summary");
    add_formats(c, "other-flow-summary.usage", "/api/reports/other-flow-summary?biz_category=USAGE&" + kMarch);
    // The "C:" is literal and only the braces are replaced: an id of 1 gives "partner_key=C:1".
    add_formats(c, "statement.east", "/api/reports/statement?partner_key=C:{customer.east}");
    add_formats(c, "statement.south-march", "/api/reports/statement?partner_key=C:{customer.south}&" + kMarch);
    add_formats(c, "statement.green", "/api/reports/statement?partner_key=S:{supplier.green}&direction=AP");
    add_formats(c, "ar-ap-aging", "/api/reports/ar-ap-aging");
    // The end of March lies before the sale doc.si4 of 15 April.
    add_formats(c, "ar-ap-aging.ar", "/api/reports/ar-ap-aging?direction=AR&as_of=2026-03-31");
    add_formats(c, "ar-ap-aging.ap", "/api/reports/ar-ap-aging?direction=AP");
    add_formats(c, "fund-ledger", "/api/reports/fund-ledger");
    add_formats(c, "fund-ledger.all", "/api/reports/fund-ledger?account_id=all");
    add_formats(c, "fund-ledger.bank-march", "/api/reports/fund-ledger?account_id={account.bank}&" + kMarch);
    add_formats(c, "fund-balances", "/api/reports/fund-balances");
    // The first settlement is dated 25 March, so on this date the bank account has nothing but its
    // opening amount.
    add_formats(c, "fund-balances.march-20", "/api/reports/fund-balances?as_of=2026-03-20");
    c.push_back({"cost-recalc", "/api/stock/cost-recalc"});
    c.push_back({"cost-recalc.apple", "/api/stock/cost-recalc?item_id={item.apple}"});
    return c;
}

// One document of every kind and state: the purchase and sales orders, the
// documents converted from them, a closed and a draft order, a reversed
// sale, a draft sale.
const std::vector<std::string> kDocuments = {"po1", "pi1", "pi2", "pi3", "pr1", "po2",    "so1", "si1",
                                             "si2", "sr1", "si3", "si4", "so2", "draft1", "tr1", "cnt1",
                                             "oi1", "oo1", "adj1"};
// The doc_type values the shop uses, one list request for each. A new kind in GoldenShop::build
// needs an entry here and its document one in kDocuments.
const std::vector<std::string> kKinds = {"SAL_OUT", "PUR_IN",    "PUR_RET",   "SAL_RET", "STK_TRF", "STK_CNT",
                                         "CST_ADJ", "SAL_ORDER", "PUR_ORDER", "OTH_IN",  "OTH_OUT"};

std::vector<Case> document_cases() {
    std::vector<Case> c;
    for (const std::string& kind : kKinds) c.push_back({"list." + kind, "/api/documents?doc_type=" + kind});
    c.push_back({"list.SAL_OUT.draft", "/api/documents?doc_type=SAL_OUT&status=draft"});
    // Two to a page, so this asks for the third and fourth sale of the list.
    c.push_back({"list.SAL_OUT.page-2", "/api/documents?doc_type=SAL_OUT&page=2&page_size=2"});
    // The keyword is percent-encoded because it goes into the URL as it stands. The dates take in
    // doc.pi1, doc.pi2 and doc.pi3, which come from two suppliers, so the keyword has something to
    // narrow.
    c.push_back({"list.PUR_IN.filtered",
                 "/api/documents?doc_type=PUR_IN&keyword=%E7%BB%BF%E6%BA%90&date_from=2026-03-02&date_to=2026-03-04"});
    for (const std::string& doc : kDocuments) {
        // The entries of kDocuments lack the "doc." prefix under which GoldenShop keeps the ids;
        // it is added here, so "po1" becomes "{doc.po1}".
        const std::string path = "/api/documents/{doc." + doc + "}";
        c.push_back({"detail." + doc, path});
        // Without a format parameter the export is kept as CSV; the next case asks for XLSX by
        // name.
        c.push_back({"export." + doc + ".csv", path + "/export"});
        c.push_back({"export." + doc + ".xlsx", path + "/export?format=xlsx"});
    }
    c.push_back({"stock-balances", "/api/stock/balances"});
    c.push_back({"stock-balances.south", "/api/stock/balances?warehouse_id={wh.south}"});
    c.push_back({"stock-ledger", "/api/stock/ledger"});
    c.push_back({"stock-ledger.apple", "/api/stock/ledger?item_id={item.apple}"});
    c.push_back({"ar-ap", "/api/ar-ap"});
    c.push_back({"ar-ap.receivable-open", "/api/ar-ap?direction=1&status=OPEN"});
    c.push_back({"settlements", "/api/settlements"});
    c.push_back({"settlements.east", "/api/settlements?partner_key=C:{customer.east}"});
    return c;
}

std::vector<Case> print_cases() {
    std::vector<Case> c;
    c.push_back({"targets", "/api/print/targets"});
    c.push_back({"templates", "/api/print-templates"});
    for (const std::string& doc : kDocuments) {
        // The kind comes from the document's detail answer.
        c.push_back({"doc." + doc, "/api/print/render?target_type=DOC&target_key={kind}&doc_id={doc." + doc + "}"});
    }
    // The same sale as in the loop above, now with the shop's own template. The kind is written
    // out, so no lookup is needed.
    c.push_back({"doc.si2.template",
                 "/api/print/render?target_type=DOC&target_key=SAL_OUT&doc_id={doc.si2}&template_id={template.sale}"});
    // Already contains a "?", so filters are joined to it with "&".
    const std::string report = "/api/print/render?target_type=REPORT&target_key=";
    c.push_back({"report.stock-balance", report + "stock-balance"});
    c.push_back({"report.stock-balance.hide-zero", report + "stock-balance&hide_zero=1&warehouse_id={wh.main}"});
    c.push_back({"report.stock-ledger", report + "stock-ledger&" + kMarch});
    c.push_back({"report.stock-ledger.limited", report + "stock-ledger&limit=3&flow=out"});
    c.push_back({"report.goods-flow", report + "goods-flow&" + kMarch});
    c.push_back({"report.inventory-summary", report + "inventory-summary"});
    c.push_back({"report.other-flow-summary", report + "other-flow-summary&biz_category=GIFT"});
    c.push_back({"report.sales-profit", report + "sales-profit&" + kMarch});
    c.push_back({"report.sales-customer", report + "sales-customer"});
    c.push_back({"report.sales-salesperson", report + "sales-salesperson"});
    c.push_back({"report.purchase-detail", report + "purchase-detail&supplier_id={supplier.green}"});
    c.push_back({"report.purchase-summary-supplier", report + "purchase-summary-supplier"});
    c.push_back({"report.purchase-summary-item", report + "purchase-summary-item&" + kMarch});
    c.push_back({"report.ar-ap-aging", report + "ar-ap-aging"});
    c.push_back({"report.ar-ap-aging.ap", report + "ar-ap-aging&direction=AP&as_of=2026-03-31"});
    c.push_back({"report.statement", report + "statement&partner_key=C:{customer.east}"});
    c.push_back({"report.statement.ap", report + "statement&partner_key=S:{supplier.green}&direction=AP"});
    c.push_back({"report.fund-ledger", report + "fund-ledger&account_id=all"});
    c.push_back({"report.fund-ledger.bank", report + "fund-ledger&account_id={account.bank}&" + kMarch});
    return c;
}

// Runs the case tables against one shared shop. The tests send only GET requests, so none of them
// changes what the next one reads, and each can be run alone with a filter.
class GoldenAnswers : public ::testing::Test {
protected:
    // One shop for the whole program: its ids depend on the order in which
    // the process made them.
    static void SetUpTestSuite() {
        // Keeps the reason for a failed build and leaves shop_ null; check_all then shows it in
        // each test that runs.
        try {
            shop_ = new GoldenShop();
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete shop_;
        // Deleting a null pointer does nothing, so this also works when the shop was not built.
        shop_ = nullptr;
    }

    void check_all(const std::string& group, const std::vector<Case>& cases) {
        // A failed ASSERT returns from check_all only. That is enough, as the call is the whole
        // body of each test.
        ASSERT_TRUE(shop_) << setup_error_;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Gives a name such as "GoldenAnswers.Reports", the form --gtest_filter expects in the
        // printed command.
        GoldenFolder folder(group, std::string(info->test_suite_name()) + "." + info->name());
        for (const Case& c : cases) {
            // "{kind}" has to go first: expand would look it up as an id name and throw.
            const std::string path = shop_->expand(resolve_kind(c.path));
            folder.check(c.name, answer_text("GET " + c.path, shop_->admin().get(path)));
        }
        // Reached only when the loop has run through. An exception on the way skips it, so a
        // recording cut short does not remove the files of cases it had not come to.
        folder.finish();
    }

private:
    // "{kind}" becomes the kind of the document the path names.
    static std::string resolve_kind(std::string path) {
        const size_t at = path.find("{kind}");
        if (at == std::string::npos) return path;
        // A path with "{kind}" must also have a "{doc." name, since that tells which document to
        // ask for.
        const size_t doc = path.find("{doc.");
        // Cuts out the name with both braces, such as "{doc.si1}", and lets expand turn it into
        // the bare id. The name in the path itself stays for check_all to expand.
        const std::string id_path = shop_->expand(path.substr(doc, path.find('}', doc) - doc + 1));
        // An extra request whose answer is not kept. Without a doc_type the kind is empty, and the
        // render request goes out with an empty target_key.
        const std::string kind = shop_->admin().get("/api/documents/" + id_path).json().value("doc_type", "");
        // 6 is the length of "{kind}".
        return path.replace(at, 6, kind);
    }

    // A pointer, so that the server starts in SetUpTestSuite, where a failure can be caught, and
    // not during static initialization.
    static GoldenShop* shop_;
    static std::string setup_error_;
};

GoldenShop* GoldenAnswers::shop_ = nullptr;
std::string GoldenAnswers::setup_error_;

// The first argument is the folder under tests/golden/answers, and each test needs one of its own:
// finish treats files in it that its cases did not name as stale. Re-recording one test leaves the
// other folders alone.
TEST_F(GoldenAnswers, Reports) { check_all("reports", report_cases()); }

TEST_F(GoldenAnswers, Documents) { check_all("documents", document_cases()); }

TEST_F(GoldenAnswers, Printing) { check_all("printing", print_cases()); }

} // namespace
