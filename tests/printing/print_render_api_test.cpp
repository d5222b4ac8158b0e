// GET /api/print/render over the real server: every document kind, the
// report targets, template resolution, placeholders and the read permission
// of each target family.
#include "printing/print_fixture.h"

#include "documents/settlement.h"
#include "printing/print_catalog.h"
#include "gen/employee.h"

namespace mirvel::test {
namespace {

// Builds small ledgers through the document and settlement services, renders them over HTTP and
// compares the JSON model with literal texts and numbers. Tables of cases drive most tests: a loop
// renders each query and checks subtitle, header fields, rows and totals, with the query or kind
// in the failure message. The ledger of a test is shared by its cases, so one more posting changes
// the expected sums of many cases. Amounts are integers in cents, while quantities and formatted
// totals are strings. Reversals carry the current date, which is why period filters separate them
// from documents of March 2026.
std::vector<std::string> labels_of(const json& fields) {
    std::vector<std::string> out;
    for (const json& f : fields) out.push_back(f.at("label").get<std::string>());
    return out;
}

TEST_F(PrintApi, EveryDocumentKindPrints) {
    // The clerk exists only so that the sale can carry a salesperson id, which the print must turn
    // into the name.
    gen::EmployeeRow clerk;
    clerk.code = "E01";
    clerk.name = "王小明";
    const int64_t clerk_id = services().employee.create(clerk).id;
    // Twenty of each item are received first, so the sales, returns and issues below have stock to
    // draw on and a known cost.
    post("PUR_IN", json::array({line(apple, "20", 1000), line(tea, "20", 1000), line(rice, "20", 1000)}), supplier);

    // The body is taken by value and returned changed, so a single header member can be set inside
    // the case table without a named variable for each request.
    const auto with = [&](json b, const char* key, json value) {
        b[key] = std::move(value);
        return b;
    };
    struct Case {
        std::string kind;
        json request;
        std::string warehouse;  // header field and subtitle
        std::string partner;
        std::vector<std::string> fields;
        // Lists just the members worth checking for that kind; the loop walks this object and
        // ignores other members of the printed row.
        json first_row;         // members compared
        std::string total_qty;
    };
    // Header labels of a kind with no field of its own. A sale with a salesperson and the two
    // other-movement kinds insert one label before the status, which moves the status from index 4
    // to 5.
    const std::vector<std::string> plain = {"单号", "日期", "仓库", "往来单位", "状态"};
    const std::vector<Case> cases = {
        {"SAL_OUT",
         with(body("SAL_OUT", json::array({line(tea, "2", 1000), line(rice, "1.5", 1999)}), customer), "salesperson_id",
              clerk_id),
         "主仓库", "华东商贸", {"单号", "日期", "仓库", "往来单位", "业务员", "状态"},
         {{"line_no", 1}, {"item_code", "T001"}, {"item_name", "茶叶"}, {"spec", "500g"}, {"unit", "件"},
          {"qty", "2"}, {"price_cents", 1000}, {"amount_cents", 2000}, {"tax_rate_text", "13%"}, {"tax_cents", 260},
          {"net_cents", 2000}, {"with_tax_cents", 2260}, {"price_includes_tax", "否"}},
         "3.5"},
        {"PUR_IN", body("PUR_IN", json::array({line(rice, "1.5", 1999)}), supplier), "主仓库", "绿源果业", plain,
         {{"qty", "1.5"}, {"amount_cents", 2999}, {"tax_rate_text", "0%"}}, "1.5"},
        {"PUR_RET", body("PUR_RET", json::array({line(apple, "1", 1000)}), supplier), "主仓库", "绿源果业", plain,
         {{"qty", "1"}, {"amount_cents", 1000}}, "1"},
        {"SAL_RET", body("SAL_RET", json::array({line(tea, "1", 1000)}), customer), "主仓库", "华东商贸", plain,
         {{"item_code", "T001"}, {"with_tax_cents", 1130}}, "1"},
        {"STK_CNT", body("STK_CNT", json::array({line(apple, "3", 0)})), "主仓库", "", plain, {{"qty", "3"}}, "3"},
        {"OTH_IN", with(body("OTH_IN", json::array({line(apple, "1", 500)})), "biz_category", "GIFT"), "主仓库", "",
         {"单号", "日期", "仓库", "往来单位", "业务类型", "状态"}, {{"amount_cents", 500}}, "1"},
        {"OTH_OUT", with(body("OTH_OUT", json::array({line(apple, "1", 0)})), "biz_category", "USAGE"), "主仓库", "",
         {"单号", "日期", "仓库", "往来单位", "业务类型", "状态"}, {{"qty", "1"}}, "1"},
        {"SAL_ORDER", body("SAL_ORDER", json::array({line(apple, "4", 250)}), customer), "主仓库", "华东商贸", plain,
         {{"amount_cents", 1000}}, "4"},
        {"PUR_ORDER", body("PUR_ORDER", json::array({line(apple, "5", 200)}), supplier), "主仓库", "绿源果业", plain,
         {{"amount_cents", 1000}}, "5"},
        {"CST_ADJ",
         with(body("CST_ADJ", json::array({json{{"item_id", apple}, {"warehouse_id", wh2}, {"adjust_cents", -500},
                                                {"adjust_reason", "运费冲回"}}})),
              "warehouse_id", 0),
         "按明细行", "", plain,
         {{"line_no", 1}, {"item_code", "A001"}, {"warehouse", "二号仓"}, {"adjust_cents", -500},
          {"adjust_reason", "运费冲回"}},
         "0"},
    };
    // A transfer prints its own shape (a test of its own); it moves the
    // goods the cost adjustment below revalues.
    create(with(body("STK_TRF", json::array({line(apple, "2", 0)})), "target_warehouse_id", wh2));
    // The cases are created one after another on the same ledger. Their order matters where one
    // changes stock that a later one uses, and the cost adjustment relies on the transfer made
    // just above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const int64_t id = create(c.request);
        // The detail answer supplies the document number and the stored totals, so the print is
        // compared with what the document API reports and not with a second calculation.
        const json doc = detail(id);
        const json model = render_ok(doc_query(c.kind, id));
        // An empty model means the request failed and has already been reported. Going on would
        // read absent keys from a const json, which is undefined behaviour, and would hide the
        // results of the remaining kinds.
        if (model.empty()) continue;
        EXPECT_EQ(model["title"], model["target"]["name"]);
        EXPECT_EQ(model["target"]["key"], c.kind);
        EXPECT_EQ(model["subtitle"], "单号 " + doc["doc_no"].get<std::string>() + "；日期 2026-03-02；仓库 " +
                                         c.warehouse + "；状态 已审核");
        EXPECT_EQ(labels_of(model["header_fields"]), c.fields);
        // Warehouse and partner stand at indexes 2 and 3 in each label list of the table, so fixed
        // positions work for the kinds tested here. A transfer has two warehouse fields and would
        // not fit.
        EXPECT_EQ(model["header_fields"][2]["value"], c.warehouse);
        EXPECT_EQ(model["header_fields"][3]["value"], c.partner);
        // Stops the test before row 0 is read, since indexing an empty array of a const json is
        // undefined.
        ASSERT_FALSE(model["rows"].empty());
        for (const auto& [key, value] : c.first_row.items()) EXPECT_EQ(model["rows"][0][key], value) << key;
        const json& totals = model["totals"];
        // The count catches a total that is added or dropped without this test being updated.
        // Kinds without prices, such as a stock count, have the same nine members; a transfer has
        // two.
        EXPECT_EQ(totals.size(), 9u);
        EXPECT_EQ(totals["total_qty"], c.total_qty);
        EXPECT_EQ(totals["total_amount_cents"], doc["total_amount_cents"]);
        EXPECT_EQ(totals["total_with_tax_cents"], doc["total_with_tax_cents"]);
        // A cost adjustment moves value and no goods. Its rows must leave the quantity and tax
        // members out, not print them as zero, although the quantity total still reads "0".
        if (c.kind == "CST_ADJ") {
            EXPECT_FALSE(model["rows"][0].contains("qty"));
            EXPECT_FALSE(model["rows"][0].contains("tax_cents"));
        }
        if (c.kind == "SAL_OUT") {
            EXPECT_EQ(model["header_fields"][4]["value"], "王小明");
            EXPECT_EQ(model["rows"][1]["amount_cents"], 2999);  // 1.5 × 19.99 = 29.985, away from zero
            // The tax comes from the tea line alone, 13% of 20.00, because rice is taxed at 0%.
            // The amount total is 2000 + 2999 = 4999 cents, so it is the sum of the rounded lines.
            EXPECT_EQ(totals["total_tax_text"], "2.60");
            EXPECT_EQ(totals["total_amount_text"], "49.99");
        }
        if (c.kind == "OTH_IN") {
            // With a business category set, index 4 holds its display text, here the label for
            // GIFT, instead of the stored code.
            EXPECT_EQ(model["header_fields"][4]["value"], "赠品");
        }
    }
}

// A transfer names where the goods leave and where they arrive, and prints
// quantities only: it has no price, amount or tax of its own.
TEST_F(PrintApi, ATransferNamesBothWarehousesAndPrintsQuantitiesOnly) {
    // Gives the main warehouse the goods that the transfer takes out; 3 of the 20 are moved.
    post("PUR_IN", json::array({line(apple, "20", 1000)}), supplier);
    // The same item is entered on two lines on purpose. The print must keep them as two rows with
    // 2 and 1, not merge them into one row of 3.
    json request = body("STK_TRF", json::array({line(apple, "2", 0), line(apple, "1", 0)}));
    request["target_warehouse_id"] = wh2;
    request["remark"] = "补二号仓货架";
    const int64_t id = create(request);
    const std::string doc_no = detail(id)["doc_no"].get<std::string>();
    const json model = render_ok(doc_query("STK_TRF", id));
    EXPECT_EQ(model["subtitle"], "单号 " + doc_no + "；日期 2026-03-02；调出仓库 主仓库；调入仓库 二号仓；状态 已审核");
    const json fields = model["header_fields"];
    // The remark becomes a field of its own just before the status. The label lists of the other
    // kinds, tested above without a remark, do not contain it.
    EXPECT_EQ(labels_of(fields), (std::vector<std::string>{"单号", "日期", "调出仓库", "调入仓库", "备注", "状态"}));
    EXPECT_EQ(fields[2]["value"], "主仓库");
    EXPECT_EQ(fields[3]["value"], "二号仓");
    EXPECT_EQ(fields[4]["value"], "补二号仓货架");
    std::vector<std::string> columns;
    for (const json& c : model["columns"]) columns.push_back(c.at("key").get<std::string>());
    EXPECT_EQ(columns, (std::vector<std::string>{"line_no", "item_code", "item_name", "spec", "unit", "qty"}));
    ASSERT_EQ(model["rows"].size(), 2u);
    for (const json& row : model["rows"]) {
        // Looks at the row data as well as the columns: a price or tax that is merely not shown as
        // a column would still reach the client in the rows.
        for (const char* key : {"price_cents", "amount_cents", "tax_cents", "tax_rate_text", "with_tax_cents"}) {
            EXPECT_FALSE(row.contains(key)) << key;
        }
    }
    EXPECT_EQ(model["rows"][1]["qty"], "1");
    // Compares the whole object, so a stray amount or tax total would fail here. The quantity is 2
    // + 1 = 3.
    EXPECT_EQ(model["totals"], (json{{"text", "合计数量 3"}, {"total_qty", "3"}}));
}

TEST_F(PrintApi, StatusesMissingReferencesAndRefusals) {
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    // The draft is made before the reversal and never posted, so the test has one sale in each of
    // the two states other than approved.
    const int64_t draft_id = draft("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    ASSERT_EQ(reverse(sale).status, 200);
    // These sales have no salesperson, so the header has five fields and the status is at index 4.
    // With a salesperson set the same index would hold the name.
    EXPECT_EQ(render_ok(doc_query("SAL_OUT", sale))["header_fields"][4]["value"], "已作废");
    EXPECT_EQ(render_ok(doc_query("SAL_OUT", draft_id))["header_fields"][4]["value"], "草稿");

    // A deleted warehouse prints as an empty text (the subtitle shows "—");
    // a deleted item still shows its code, name and unit.
    post("PUR_IN", json::array({line(rice, "2", 300)}), supplier, wh2);
    // The sale is posted while warehouse and item still exist. They are flagged as deleted
    // afterwards, which is how a printed document comes to hold such references.
    const int64_t moved = post("SAL_OUT", json::array({line(rice, "1", 500)}), customer, wh2);
    exec("UPDATE warehouse SET is_deleted = 1 WHERE id = " + std::to_string(wh2) + ";");
    exec("UPDATE item SET is_deleted = 1 WHERE id = " + std::to_string(rice) + ";");
    const json model = render_ok(doc_query("SAL_OUT", moved));
    // The separators on both sides are part of the search text, so the dash must be the entire
    // warehouse value and not a piece of another part of the subtitle.
    EXPECT_NE(model["subtitle"].get<std::string>().find("；仓库 —；"), std::string::npos) << model["subtitle"];
    EXPECT_EQ(model["header_fields"][2]["value"], "");
    EXPECT_EQ(model["rows"][0]["item_code"], "R001");
    EXPECT_EQ(model["rows"][0]["item_name"], "大米");
    // The unit is read from the item table, where the deleted row is still present. The next check
    // rules out that both sides match merely by being empty.
    EXPECT_EQ(model["rows"][0]["unit"], text("SELECT unit FROM item WHERE id = ?;", rice));
    EXPECT_NE(model["rows"][0]["unit"], "");
    EXPECT_EQ(model["rows"][0]["amount_cents"], 500);

    // Serves twice: as an existing document of the wrong kind for a sale print, and as a valid
    // document in the cases where only the template id is at fault.
    const int64_t purchase = post("PUR_IN", json::array({line(apple, "1", 100)}), supplier);
    struct Case {
        const char* label;
        std::string query;
        Refusal want;
    };
    // Target codes are case-sensitive, and an empty query is reported as an unknown target with
    // both parts blank. The bytes FF and FE are not valid UTF-8, so each is echoed as the
    // replacement character U+FFFD. Document id 0 counts as no document, while 12abc is refused as
    // unreadable instead of being read as 12. The 20-digit template id exceeds the largest signed
    // 64-bit number, 9223372036854775807, and gets the same format refusal rather than wrapping or
    // falling back to another template.
    const Case cases[] = {
        {"no target", "", {400, "INVALID_INPUT", "未知的打印目标：/"}},
        {"lower-case key", "target_type=DOC&target_key=sal_out", {400, "INVALID_INPUT", "未知的打印目标：DOC/sal_out"}},
        {"invalid UTF-8 echoed", "target_type=DOC&target_key=%FF%FE", {400, "INVALID_INPUT", "未知的打印目标：DOC/\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"no document", "target_type=DOC&target_key=SAL_OUT", {400, "INVALID_INPUT", "请指定单据"}},
        {"document 0", doc_query("SAL_OUT", 0), {400, "INVALID_INPUT", "请指定单据"}},
        {"unreadable id", "target_type=DOC&target_key=SAL_OUT&doc_id=12abc", {400, "INVALID_INPUT", "参数格式不正确: doc_id"}},
        {"missing document", doc_query("SAL_OUT", 987654321), {404, "NOT_FOUND", "单据不存在"}},
        {"other kind", doc_query("SAL_OUT", purchase), {400, "INVALID_INPUT", "单据类型与打印目标不一致：PUR_IN / SAL_OUT"}},
        {"unreadable template id", doc_query("PUR_IN", purchase) + "&template_id=12abc",
         {400, "INVALID_INPUT", "参数格式不正确: template_id"}},
        {"template id beyond 64 bits", doc_query("PUR_IN", purchase) + "&template_id=99999999999999999999",
         {400, "INVALID_INPUT", "参数格式不正确: template_id"}},
    };
    for (const Case& c : cases) expect_refusal(render(c.query), c.want, c.label);
}

TEST_F(PrintApi, TemplateResolutionAndPlaceholders) {
    // Must be stored before the first render, which expects the name in the header. The template
    // below uses the same value again through {company_name}.
    set_company("青柚商贸");
    post("PUR_IN", json::array({line(apple, "5", 100)}), supplier);
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    const std::string q = doc_query("SAL_OUT", sale);

    // No template has been created yet, so the model must come from the built-in one, which
    // reports id 0.
    json model = render_ok(q);
    EXPECT_EQ(model["template_source"], "BUILTIN");
    EXPECT_EQ(model["template"]["id"], 0);
    EXPECT_EQ(model["header_text"], "青柚商贸");  // an empty header prints the company name
    EXPECT_EQ(model["footer_text"], "");
    ASSERT_EQ(model["columns"].size(), 11u);
    // Compares the complete column object, so each member and its default is pinned, including the
    // width of 10 mm.
    EXPECT_EQ(model["columns"][0], (json{{"align", "LEFT"}, {"bold", false}, {"font_size_pt", 0}, {"key", "line_no"},
                                         {"label", "序号"}, {"type", "INTEGER"}, {"width_mm", 10}}));
    // The wide built-in table is shrunk to fit. The effective size follows from the scale: 88% of
    // 10 pt is 8.8 pt, and that is still large enough to give no warning.
    EXPECT_EQ(model["layout"]["scale_percent"], 88);
    EXPECT_EQ(model["layout"]["effective_font_pt"], 8.8);
    EXPECT_EQ(model["layout"]["warn"], "none");
    // The member counts of the layout and of the whole model fix the shape of the answer; a new
    // member fails here until the number is changed.
    EXPECT_EQ(model["layout"].size(), 16u);
    EXPECT_EQ(model.size(), 13u);
    // The time of printing cannot be predicted, so just the length is checked. Nineteen characters
    // are a date and a time to the second.
    EXPECT_EQ(model["printed_at"].get<std::string>().size(), 19u);

    json explicit_body = template_body("MINE");
    // Mixes known placeholders with {page}, which the server does not fill. The expected header
    // below still contains {page} literally.
    explicit_body["header_text"] = "{company_name} {title} {doc_no} {partner} {page}";
    explicit_body["footer_text"] = "{period}|{warehouse}|{date}";
    // Index 1 is the quantity column of template_body. Hiding it leaves the item name and the
    // amount, so the amount moves up to index 1 of the printed columns.
    explicit_body["columns"][1]["visible"] = false;
    explicit_body["page_size"] = "A5";
    explicit_body["scale_mode"] = "ORIGINAL";
    const int64_t mine = create_template(explicit_body).at("id").get<int64_t>();
    model = render_ok(q + "&template_id=" + std::to_string(mine));
    EXPECT_EQ(model["template_source"], "EXPLICIT");
    EXPECT_EQ(model["header_text"], "青柚商贸 销售出库单 " + model["header_fields"][0]["value"].get<std::string>() +
                                         " 华东商贸 {page}");
    // For a document, {period} stands for the whole subtitle. {date} is the date part of
    // printed_at, its first ten characters, and not the date of the document.
    EXPECT_EQ(model["footer_text"], model["subtitle"].get<std::string>() + "|主仓库|" +
                                        model["printed_at"].get<std::string>().substr(0, 10));
    ASSERT_EQ(model["columns"].size(), 2u);  // the hidden column does not print
    EXPECT_EQ(model["columns"][1]["key"], "amount_cents");
    EXPECT_EQ(model["columns"][1]["bold"], true);
    EXPECT_EQ(model["template"]["columns"].size(), 3u);  // the template itself keeps it
    EXPECT_EQ(model["layout"]["table_width_mm"], 78);  // 60 mm and one automatic column of 18
    EXPECT_EQ(model["layout"]["auto_columns"], 1);
    EXPECT_EQ(model["layout"]["warn"], "none");

    json default_body = template_body("DEF");
    // From here on a sale rendered without a template id uses this template. The earlier one is
    // not a default and prints just when its id is given.
    default_body["is_default"] = true;
    const int64_t def = create_template(default_body).at("id").get<int64_t>();
    // Belongs to purchase receipts. Asking for it on a sale is not an error: the id is passed over
    // and the sale's default is used.
    const int64_t elsewhere = create_template(template_body("PURCHASE", "DOC", "PUR_IN")).at("id").get<int64_t>();
    EXPECT_EQ(render_ok(q)["template_source"], "DEFAULT");
    // The source tells which template was found, not how it was asked for: naming the default by
    // its id still answers DEFAULT, while another template of the same target answers EXPLICIT.
    EXPECT_EQ(render_ok(q + "&template_id=" + std::to_string(def))["template_source"], "DEFAULT");
    EXPECT_EQ(render_ok(q + "&template_id=" + std::to_string(mine))["template_source"], "EXPLICIT");
    model = render_ok(q + "&template_id=" + std::to_string(elsewhere));
    EXPECT_EQ(model["template_source"], "DEFAULT");
    // The id proves that the fallback picked the sale's default and did not print with the
    // purchase template under another source name.
    EXPECT_EQ(model["template"]["id"], def);
    EXPECT_EQ(render_ok(q + "&template_id=")["template_source"], "DEFAULT");  // empty counts as absent

    // Inactive templates never print: the explicit one falls back, and an
    // inactive default leaves the built-in template.
    exec("UPDATE print_template SET status = 0;");
    EXPECT_EQ(render_ok(q + "&template_id=" + std::to_string(mine))["template_source"], "BUILTIN");
}

// Every report target of the catalogue has its printer: each answers its
// model with the catalogue label as title, on an empty ledger too.
TEST_F(PrintApi, EveryReportTargetPrints) {
    // Counts the targets really rendered. Without the check at the end, an empty catalogue would
    // run no iteration and still pass.
    size_t reports = 0;
    for (const PrintTargetDef& t : print_targets()) {
        if (t.kind != "REPORT") continue;
        ++reports;
        // The statement refuses to print without a partner, so a partner key is sent with each
        // report; the others must accept the extra parameter.
        const json model = render_ok("target_type=REPORT&target_key=" + t.code + "&partner_key=C:" +
                                     std::to_string(customer));
        EXPECT_EQ(model["title"], t.label) << t.code;
        EXPECT_EQ(model["target"]["key"], t.code);
        EXPECT_TRUE(model["rows"].is_array()) << t.code;
    }
    EXPECT_EQ(reports, 14u);
}

TEST_F(PrintApi, ReadPermissionPerTargetFamily) {
    // Each client holds a single permission, so an answer other than 403 can be credited to that
    // permission alone.
    ApiClient docs = client_with("doc-reader", {"document.read"});
    ApiClient stock = client_with("stock-reader", {"stock.read"});
    ApiClient money = client_with("money-reader", {"finance.read"});
    struct Case {
        const char* target;
        const char* permission;
    };
    // The document targets carry no document id and the statement no partner, which would be a 400
    // for a permitted user. The other clients must still get 403, so the permission has to be
    // checked before the remaining parameters.
    const Case cases[] = {
        {"target_type=DOC&target_key=SAL_OUT", "document.read"},
        {"target_type=DOC&target_key=CST_ADJ", "document.read"},
        {"target_type=REPORT&target_key=stock-balance", "stock.read"},
        {"target_type=REPORT&target_key=stock-ledger", "stock.read"},
        {"target_type=REPORT&target_key=other-flow-summary", "stock.read"},
        {"target_type=REPORT&target_key=sales-profit", "finance.read"},
        {"target_type=REPORT&target_key=statement", "finance.read"},
        {"target_type=REPORT&target_key=fund-ledger", "finance.read"},
    };
    for (const Case& c : cases) {
        // Sends each of the eight targets as all three clients. The first element spells out
        // std::pair so that the list's element type can be deduced; the others may then be plain
        // braces.
        for (auto [client, holds] : {std::pair{&docs, "document.read"}, {&stock, "stock.read"}, {&money, "finance.read"}}) {
            const HttpResult r = client->get(std::string("/api/print/render?") + c.target);
            const std::string label = std::string(c.target) + " as " + holds;
            // One side is turned into a std::string because comparing two const char* values would
            // compare addresses, not text.
            if (std::string(holds) == c.permission) {
                // Having the permission does not mean the request succeeds, as incomplete targets
                // still answer 400. The test therefore asks only that the refusal is not about
                // permissions.
                EXPECT_NE(r.status, 403) << label << ": " << r.body;
            } else {
                // The message must name the permission that the target needs, not the one the
                // client has.
                expect_refusal(r, {403, "FORBIDDEN", std::string("没有权限查看该数据: ") + c.permission}, label);
            }
        }
    }
}

// Reports on a small ledger: subtitles, rows, totals.
TEST_F(PrintApi, StockBalanceReport) {
    // Creates two balances in the main warehouse: 3 apples worth 30.00 and 2.5 rice worth 10.00.
    // They make up the whole total of 40.00.
    post("PUR_IN", json::array({line(apple, "3", 1000), line(rice, "2.5", 400)}), supplier);
    post("PUR_IN", json::array({line(apple, "1", 1400)}), supplier, wh2);
    // Sells the single apple of the second warehouse. Its balance stays as a row with quantity 0,
    // which the hide_zero cases need.
    post("SAL_OUT", json::array({line(apple, "1", 1400)}), customer, wh2);

    json model = render_ok("target_type=REPORT&target_key=stock-balance");
    EXPECT_EQ(model["title"], "库存余额表");
    EXPECT_EQ(model["subtitle"], "仓库 全部；商品 全部；包含零库存；数量跨单位不可加总，合计只汇总金额");
    EXPECT_EQ(model["header_fields"], json::array());
    ASSERT_EQ(model["rows"].size(), 3u);
    EXPECT_EQ(model["rows"][0], (json{{"amount_cents", 3000}, {"item_code", "A001"}, {"item_name", "苹果"},
                                      {"qty", "3"}, {"unit", "件"}, {"warehouse_code", "MAIN"},
                                      {"warehouse_name", "主仓库"}}));
    // Both apple rows come before the rice, so the emptied balance of the second warehouse is the
    // second row.
    EXPECT_EQ(model["rows"][1]["qty"], "0");
    EXPECT_EQ(model["totals"], (json{{"text", "合计 3 行，金额 40.00 元"}}));

    struct Case {
        std::string query, subtitle_tail;
        size_t rows;
    };
    // An empty hide_zero hides the zero row just as 1 does, leaving 2 of 3 rows; 0 keeps it, as
    // does leaving the parameter out. The last case filters down to the emptied balance, so its
    // one row exists because zero rows are not hidden.
    const Case cases[] = {
        {"&hide_zero=", "；隐藏零库存；数量跨单位不可加总，合计只汇总金额", 2},
        {"&hide_zero=1", "；隐藏零库存；数量跨单位不可加总，合计只汇总金额", 2},
        {"&hide_zero=0", "；包含零库存；数量跨单位不可加总，合计只汇总金额", 3},
        {"&warehouse_id=" + std::to_string(wh2) + "&item_id=" + std::to_string(apple),
         "；包含零库存；数量跨单位不可加总，合计只汇总金额", 1},
    };
    for (const Case& c : cases) {
        model = render_ok("target_type=REPORT&target_key=stock-balance" + c.query);
        const std::string subtitle = model["subtitle"];
        // Compares the end of the subtitle only, because its beginning changes with the warehouse
        // and item filters.
        EXPECT_TRUE(subtitle.ends_with(c.subtitle_tail)) << c.query << ": " << subtitle;
        EXPECT_EQ(model["rows"].size(), c.rows) << c.query;
    }
    // The model still holds the answer of the last case, the one with both filters, so its full
    // subtitle is checked here. Adding a case after it would break this check. Filters print as
    // ids, not names.
    EXPECT_EQ(model["subtitle"], "仓库 ID " + std::to_string(wh2) + "；商品 ID " + std::to_string(apple) +
                                     "；包含零库存；数量跨单位不可加总，合计只汇总金额");

    model = render_ok("target_type=REPORT&target_key=stock-balance&item_id=" + std::to_string(987654));
    // An item that does not exist is an ordinary filter without matches. The report answers 200
    // with an empty array and a zero total, not a refusal.
    EXPECT_EQ(model["rows"], json::array());
    EXPECT_EQ(model["totals"]["text"], "合计 0 行，金额 0.00 元");
    expect_refusal(render("target_type=REPORT&target_key=stock-balance&warehouse_id=abc"),
                   {400, "INVALID_INPUT", "参数格式不正确: warehouse_id"}, "unreadable warehouse");
    // A limit beyond 32 bits is a large limit, never narrowed to 0 (no limit) or refused.
    EXPECT_EQ(render_ok("target_type=REPORT&target_key=stock-balance&limit=4294967296")["rows"].size(), 3u);
    // A number followed by other characters is refused as a whole; it must not be read as 5.
    expect_refusal(render("target_type=REPORT&target_key=stock-balance&limit=5x"),
                   {400, "INVALID_INPUT", "参数格式不正确: limit"}, "unreadable limit");
}

// One small ledger printed through the report targets: two receipts, a
// sale and a sale reversed today. Each case: subtitle, row count, first row
// (its time left out: the reversal is stamped now) and totals.
TEST_F(PrintApi, ReportTargetsOnOneLedger) {
    // These postings make six stock lines. Quantities are 3 + 2.5 + 1 − 2 − 1 = 3.5 before the
    // reversal and 4.5 after it. Amounts in cents are 3000 + 1000 + 1400 − 2000 − 1400 = 2000,
    // then 3400.
    post("PUR_IN", json::array({line(apple, "3", 1000), line(rice, "2.5", 400)}), supplier);
    post("PUR_IN", json::array({line(apple, "1", 1400)}), supplier, wh2);
    // The price of 1500 differs from the cost of 1000 so that a mix-up shows: the stock reports
    // must count 2000 for these two apples, not 3000.
    post("SAL_OUT", json::array({line(apple, "2", 1500)}), customer);
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "1", 1400)}), customer, wh2);
    // If the reversal failed, nearly all sums below would be off, so the test stops here instead
    // of reporting each of them.
    ASSERT_EQ(reverse(sale).status, 200);

    const std::string march = "&from=2026-03-01&to=2026-03-31";
    // The ledger lists the newest line first. Within March that is the second sale, whose number
    // ends in 0002; without a period it is the reversal, which keeps the same document number.
    const json ledger_sale = {{"amount_cents", -1400}, {"biz_category", ""}, {"biz_type", "销售出库"},
                              {"doc_no", "XSCK20260302-0002"}, {"item_code", "A001"}, {"item_name", "苹果"},
                              {"qty", "-1"}, {"warehouse_name", "二号仓"}};
    struct Case {
        std::string query, subtitle;
        size_t rows;
        json first, totals;
    };
    // The outgoing lines in March are −2000 and −1400, hence −34.00 and quantity −3. In the
    // summary the reversal counts as a receipt, not as a smaller issue: apples come in as 3 + 1 +
    // 1 = 5 for 5800 and go out as 3 for 3400, leaving 2 for 2400. With the rice, 68.00 came in
    // and 34.00 remains. For the second warehouse from 3 March on, the opening is 0 because the
    // receipt and the sale of the day before cancel out.
    const Case cases[] = {
        {"stock-ledger", "全部期间；商品 全部；仓库 全部；方向 全部；业务类型 全部", 6,
         {{"amount_cents", 1400}, {"biz_category", ""}, {"biz_type", "反审核回冲（原单 2026-03-02）"},
          {"doc_no", "XSCK20260302-0002"}, {"item_code", "A001"}, {"item_name", "苹果"}, {"qty", "1"},
          {"warehouse_name", "二号仓"}},
         {{"total_amount_text", "34.00"}, {"total_qty", "4.5"}}},
        // A limit beyond 32 bits is clamped, not narrowed to 1.
        {"stock-ledger&limit=4294967297", "全部期间；商品 全部；仓库 全部；方向 全部；业务类型 全部", 6,
         {{"amount_cents", 1400}, {"biz_category", ""}, {"biz_type", "反审核回冲（原单 2026-03-02）"},
          {"doc_no", "XSCK20260302-0002"}, {"item_code", "A001"}, {"item_name", "苹果"}, {"qty", "1"},
          {"warehouse_name", "二号仓"}},
         {{"total_amount_text", "34.00"}, {"total_qty", "4.5"}}},
        // The reversal is dated today, outside March; the limit keeps two of
        // five lines while the totals cover all five.
        {"stock-ledger" + march + "&limit=2",
         "2026-03-01 至 2026-03-31；商品 全部；仓库 全部；方向 全部；业务类型 全部；共 5 行，本次仅含前 2 行", 2,
         ledger_sale, {{"total_amount_text", "20.00"}, {"total_qty", "3.5"}}},
        // No limit at all (0 or negative): every line, no remark.
        {"stock-ledger" + march + "&limit=0", "2026-03-01 至 2026-03-31；商品 全部；仓库 全部；方向 全部；业务类型 全部", 5,
         ledger_sale, {{"total_amount_text", "20.00"}, {"total_qty", "3.5"}}},
        {"stock-ledger" + march + "&limit=-3&flow=out",
         "2026-03-01 至 2026-03-31；商品 全部；仓库 全部；方向 出库；业务类型 全部", 2, ledger_sale,
         {{"total_amount_text", "-34.00"}, {"total_qty", "-3"}}},
        // Only "in" and "out" choose a direction, case-sensitively.
        {"stock-ledger&flow=IN&item_id=" + std::to_string(rice) + "&warehouse_id=1",
         "全部期间；商品 ID " + std::to_string(rice) + "；仓库 ID 1；方向 全部；业务类型 全部", 1,
         {{"amount_cents", 1000}, {"biz_category", ""}, {"biz_type", "采购入库"}, {"doc_no", "CGRK20260302-0001"},
          {"item_code", "R001"}, {"item_name", "大米"}, {"qty", "2.5"}, {"warehouse_name", "主仓库"}},
         {{"total_amount_text", "10.00"}, {"total_qty", "2.5"}}},
        {"stock-ledger&flow=in&biz_category=GIFT", "全部期间；商品 全部；仓库 全部；方向 入库；业务类型 赠品", 0, nullptr,
         {{"total_amount_text", "0.00"}, {"total_qty", "0"}}},
        {"inventory-summary",
         "全部期间；商品 全部；仓库 全部；按商品跨仓库汇总；数量跨单位不可加总，合计只汇总金额；"
         "数量为 0、只动金额的流水单列「其他调整」",
         2,
         {{"adjust_amount_cents", 0}, {"closing_amount_cents", 2400}, {"closing_qty", "2"}, {"in_amount_cents", 5800},
          {"in_qty", "5"}, {"item_code", "A001"}, {"item_name", "苹果"}, {"opening_amount_cents", 0},
          {"opening_qty", "0"}, {"out_amount_cents", 3400}, {"out_qty", "3"}, {"unit", "件"}},
         {{"text", "合计：期初 0.00 元，入库 68.00 元，出库 34.00 元，其他调整 0.00 元，期末 34.00 元"}}},
        // From the day after the documents: only the reversal falls in the period.
        {"inventory-summary&from=2026-03-03&warehouse_id=" + std::to_string(wh2),
         "2026-03-03 至 截止不限；商品 全部；仓库 ID " + std::to_string(wh2) +
             "；按商品跨仓库汇总；数量跨单位不可加总，合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」",
         1,
         {{"adjust_amount_cents", 0}, {"closing_amount_cents", 1400}, {"closing_qty", "1"}, {"in_amount_cents", 1400},
          {"in_qty", "1"}, {"item_code", "A001"}, {"item_name", "苹果"}, {"opening_amount_cents", 0},
          {"opening_qty", "0"}, {"out_amount_cents", 0}, {"out_qty", "0"}, {"unit", "件"}},
         {{"text", "合计：期初 0.00 元，入库 14.00 元，出库 0.00 元，其他调整 0.00 元，期末 14.00 元"}}},
    };
    // Each query starts with the target code, and further parameters follow after an ampersand, so
    // one string selects both report and filters.
    for (const Case& c : cases) {
        const json model = render_ok("target_type=REPORT&target_key=" + c.query);
        EXPECT_EQ(model["subtitle"], c.subtitle) << c.query;
        EXPECT_EQ(model["header_fields"], json::array()) << c.query;
        EXPECT_EQ(model["totals"], c.totals) << c.query;
        ASSERT_EQ(model["rows"].size(), c.rows) << c.query;
        // Cases without rows have null as their first row; this skips them before row 0 is read.
        if (c.rows == 0) continue;
        // Works on a copy because the model is const and the time has to be taken out before the
        // exact comparison.
        json first = model["rows"][0];
        // Ledger rows have a time and summary rows do not. The length is still checked, so a
        // missing clock part would be noticed.
        if (first.contains("biz_time")) {
            EXPECT_EQ(first["biz_time"].get<std::string>().size(), 19u) << c.query;
            first.erase("biz_time");
        }
        EXPECT_EQ(first, c.first) << c.query;
    }
}

// Sales, purchase and receivable reports on one small ledger: a receipt
// and a return to the supplier, a sale and a return from the customer, a
// gift of rice, and a receipt of money reversed today.
TEST_F(PrintApi, TradeAndFinanceReports) {
    // Apples move by 4 − 1 − 2 + 1, leaving 2, and rice by 2 − 0.5. The supplier is owed 5000 −
    // 1000 = 4000 cents, and the customer owes 3000 − 1500 = 1500.
    post("PUR_IN", json::array({line(apple, "4", 1000), line(rice, "2", 500)}), supplier);
    post("PUR_RET", json::array({line(apple, "1", 1000)}), supplier);
    post("SAL_OUT", json::array({line(apple, "2", 1500)}), customer);
    post("SAL_RET", json::array({line(apple, "1", 1500)}), customer);
    // The line has price 0, so the report must value the gift at its cost: half a unit at 5.00
    // gives 250 cents.
    json gift = body("OTH_OUT", json::array({line(rice, "0.5", 0)}));
    gift["biz_category"] = "GIFT";
    create(gift);
    SettlementCreateInput in;
    in.direction = 1;
    in.partner_key = "C:" + std::to_string(customer);
    in.amount_cents = 1000;
    in.account_id = 1;
    in.method = "BANK";
    // Later than the cut-off of 4 March used in the ageing cases, so the receipt has no effect on
    // them. The statement without a period shows both the receipt and its reversal.
    in.settled_on = "2026-03-05";
    services().settlement.reverse(services().settlement.create(in).id);

    const std::string customer_key = "C:" + std::to_string(customer);
    const std::string sales_subtitle =
        "全部期间；只计已审核的销售出库与销售退货；退货按负数冲减；毛利按出库时的移动加权成本";
    // The return is deducted: 3000 − 1500 = 1500 net and 2000 − 1000 = 1000 cost, so the profit is
    // 500 and the margin 500 / 1500 = 33.3%. The return counts as an order too, making 2, and a
    // single group has a ratio of 100%.
    const json sales_group = {{"cost_cents", 1000}, {"customers", 1}, {"margin", "33.3%"}, {"name", "华东商贸"},
                              {"net_cents", 1500}, {"orders", 2}, {"profit_cents", 500}, {"qty", "1"},
                              {"ratio", "100.0%"}, {"return_cents", 1500}, {"sales_cents", 3000}};
    // No sale in this test names a salesperson, so the grouping by salesperson gives the same
    // figures under the label for an unassigned one.
    json salesperson_group = sales_group;
    salesperson_group["name"] = "未指定业务员";
    const json purchase_line = {{"amount_cents", 4000}, {"date", "2026-03-02"}, {"doc_no", "CGRK20260302-0001"},
                                {"item_code", "A001"}, {"item_name", "苹果"}, {"kind", "采购入库"},
                                {"price_cents", 1000}, {"qty", "4"}, {"spec", ""}, {"supplier", "绿源果业"},
                                {"unit", "件"}, {"warehouse_name", "主仓库"}};
    // Shared by the detail and both summaries, which must agree: quantity 4 + 2 − 1 = 5 and amount
    // 4000 + 1000 − 1000 = 4000 cents.
    const json purchase_totals = {{"total_amount_text", "40.00"}, {"total_qty", "5"}};
    // Starts with the separator because the cases put the direction in front of it. The documents
    // of 2 March are two days old at this cut-off and fall into the bucket of 1 to 30 days.
    const std::string aging_tail = "；截止日 2026-03-04；按截止日时点还原（业务日期晚于截止日不计入，核销按核销日期还原）";
    const json payable = {{"d1_30_cents", 4000}, {"d31_60_cents", 0}, {"d61_90_cents", 0}, {"d90_plus_cents", 0},
                          {"direction", "应付"}, {"not_due_cents", 0}, {"partner_name", "绿源果业"},
                          {"total_cents", 4000}};
    json receivable = {{"d1_30_cents", 1500}, {"d31_60_cents", 0}, {"d61_90_cents", 0}, {"d90_plus_cents", 0},
                       {"direction", "应收"}, {"not_due_cents", 0}, {"partner_name", "华东商贸"},
                       {"total_cents", 1500}};
    struct Case {
        std::string query, subtitle;
        size_t rows;
        json first, totals;
    };
    // In the goods flow a return counts as a movement the other way: apples in are 4 + 1 = 5 and
    // out 1 + 2 = 3; with rice the totals are 60.00 in and 32.50 out. The supplier's average price
    // leaves returns out: 5000 / 6 = 833.33, printed as 833. The ageing direction is
    // case-sensitive, and lower-case ap reads as receivables, whereas no direction at all shows
    // both sides.
    const Case cases[] = {
        {"goods-flow", "全部期间；仓库 全部；数量跨单位不可加总，合计只汇总金额", 2,
         {{"adjust_amount_cents", 0}, {"closing_qty", "2"}, {"in_amount_cents", 5000}, {"in_qty", "5"},
          {"item_code", "A001"}, {"item_name", "苹果"}, {"opening_qty", "0"}, {"out_amount_cents", 3000},
          {"out_qty", "3"}, {"unit", "件"}, {"warehouse_code", "MAIN"}, {"warehouse_name", "主仓库"}},
         {{"text", "合计：收入金额 60.00 元，发出金额 32.50 元，其他调整 0.00 元"}}},
        {"goods-flow&from=2026-03-01&warehouse_id=" + std::to_string(wh2),
         "2026-03-01 至 截止不限；仓库 ID " + std::to_string(wh2) + "；数量跨单位不可加总，合计只汇总金额", 0, nullptr,
         {{"text", "合计：收入金额 0.00 元，发出金额 0.00 元，其他调整 0.00 元"}}},
        {"other-flow-summary", "全部期间；仓库 全部；业务类型 全部", 1,
         {{"category", "赠品"}, {"in_amount_cents", 0}, {"in_qty", "0"}, {"out_amount_cents", 250}, {"out_qty", "0.5"}},
         json::object()},
        {"other-flow-summary&biz_category=LOSS", "全部期间；仓库 全部；业务类型 报损", 0, nullptr, json::object()},
        {"sales-profit", "全部期间；商品 全部；客户 全部", 1,
         {{"cost_cents", 1000}, {"item_code", "A001"}, {"item_name", "苹果"}, {"margin", "33.3%"},
          {"profit_cents", 500}, {"qty", "1"}, {"revenue_cents", 1500}, {"unit", "件"}},
         {{"text", "合计：收入 15.00 元，成本 10.00 元，毛利 5.00 元，毛利率 33.3%"}}},
        {"sales-profit&customer_id=987654&item_id=" + std::to_string(apple),
         "全部期间；商品 ID " + std::to_string(apple) + "；客户 ID 987654", 0, nullptr,
         {{"text", "合计：收入 0.00 元，成本 0.00 元，毛利 0.00 元，毛利率 —"}}},
        {"sales-customer", sales_subtitle, 1, sales_group,
         {{"text", "合计 1 组，数量 1，净销售额 15.00 元，毛利 5.00 元"}}},
        {"sales-salesperson", sales_subtitle, 1, salesperson_group,
         {{"text", "合计 1 组，数量 1，净销售额 15.00 元，毛利 5.00 元"}}},
        {"sales-customer&from=2027-01-01", "2027-01-01 至 截止不限" + sales_subtitle.substr(std::string("全部期间").size()),
         0, nullptr, {{"text", "合计 0 组，数量 0，净销售额 0.00 元，毛利 0.00 元"}}},
        // The limit keeps two of three lines; the totals count all three.
        {"purchase-detail&limit=2",
         "全部期间；供应商 全部；商品 全部；仓库 全部；退货数量与金额按负数冲减；共 3 行，本次仅含前 2 行", 2,
         purchase_line, purchase_totals},
        {"purchase-detail", "全部期间；供应商 全部；商品 全部；仓库 全部；退货数量与金额按负数冲减", 3, purchase_line,
         purchase_totals},
        {"purchase-summary-supplier", "全部期间；商品 全部；仓库 全部；按供应商汇总；均价 = 入库金额 ÷ 入库数量", 1,
         {{"amount_cents", 4000}, {"avg_price_cents", 833}, {"in_amount_cents", 5000}, {"in_qty", "6"}, {"qty", "5"},
          {"return_amount_cents", 1000}, {"supplier", "绿源果业"}},
         purchase_totals},
        // A summary holds every line whatever the limit.
        {"purchase-summary-item&limit=1", "全部期间；供应商 全部；仓库 全部；按商品汇总；均价 = 入库金额 ÷ 入库数量", 2,
         {{"amount_cents", 3000}, {"avg_price_cents", 1000}, {"in_amount_cents", 4000}, {"in_qty", "4"},
          {"item_code", "A001"}, {"item_name", "苹果"}, {"qty", "3"}, {"return_amount_cents", 1000}, {"spec", ""},
          {"unit", "件"}},
         purchase_totals},
        // Without a direction the rows hold both sides, the subtitle says so,
        // and each side has its own totals line.
        {"ar-ap-aging&as_of=2026-03-04", "方向 应收及应付" + aging_tail, 2, payable,
         {{"text", "应收合计 15.00 元；未到期 0.00；1-30 天 15.00；31-60 天 0.00；61-90 天 0.00；90 天以上 0.00\n"
                   "应付合计 40.00 元；未到期 0.00；1-30 天 40.00；31-60 天 0.00；61-90 天 0.00；90 天以上 0.00"}}},
        {"ar-ap-aging&as_of=2026-03-04&direction=AP", "方向 应付" + aging_tail, 1, payable,
         {{"text", "合计 40.00 元；未到期 0.00；1-30 天 40.00；31-60 天 0.00；61-90 天 0.00；90 天以上 0.00"}}},
        {"ar-ap-aging&as_of=2026-03-04&direction=ap", "方向 应收" + aging_tail, 1, receivable,
         {{"text", "合计 15.00 元；未到期 0.00；1-30 天 15.00；31-60 天 0.00；61-90 天 0.00；90 天以上 0.00"}}},
        {"statement&partner_key=" + customer_key, "往来单位 华东商贸（KH001）；方向 应收；期间 全部期间", 4,
         {{"balance_cents", 3000}, {"date", "2026-03-02"}, {"decrease_cents", 0}, {"doc_no", "XSCK20260302-0001"},
          {"increase_cents", 3000}, {"kind", "单据"}, {"summary", "销售出库"}},
         {{"closing_cents", 1500}, {"closing_text", "15.00"}, {"decrease_cents", 2500}, {"increase_cents", 4000},
          {"opening_cents", 0}, {"opening_text", "0.00"}, {"reverse_cents", 1000}, {"reverse_text", "1 笔 10.00 元"},
          {"settle_net_cents", 0}, {"settle_net_text", "0.00 元"}}},
        // A supplier key without a direction reads as payables.
        {"statement&partner_key=S:" + std::to_string(supplier) + "&to=2026-03-31",
         "往来单位 绿源果业（GYS001）；方向 应付；期间 起始不限 至 2026-03-31", 2,
         {{"balance_cents", 5000}, {"date", "2026-03-02"}, {"decrease_cents", 0}, {"doc_no", "CGRK20260302-0001"},
          {"increase_cents", 5000}, {"kind", "单据"}, {"summary", "采购入库"}},
         {{"closing_cents", 4000}, {"closing_text", "40.00"}, {"decrease_cents", 1000}, {"increase_cents", 5000},
          {"opening_cents", 0}, {"opening_text", "0.00"}, {"reverse_cents", 0}, {"reverse_text", "0 笔 0.00 元"},
          {"settle_net_cents", 0}, {"settle_net_text", "0.00 元"}}},
    };
    for (const Case& c : cases) {
        const json model = render_ok("target_type=REPORT&target_key=" + c.query);
        EXPECT_EQ(model["subtitle"], c.subtitle) << c.query;
        EXPECT_EQ(model["header_fields"], json::array()) << c.query;
        EXPECT_EQ(model["totals"], c.totals) << c.query;
        // Stops the test on a wrong row count, before a row that may not exist is read.
        ASSERT_EQ(model["rows"].size(), c.rows) << c.query;
        if (c.rows > 0) {
            EXPECT_EQ(model["rows"][0], c.first) << c.query;
        }
    }

    // The reversal of the receipt: its kind, and its summary naming the
    // original without repeating the note every reversal carries.
    json model = render_ok("target_type=REPORT&target_key=statement&partner_key=" + customer_key);
    // The rows run from oldest to newest: sale, return, receipt, reversal. The balance goes 3000,
    // 1500, 500 and back to 1500. The reversal is booked as an increase, which is why the
    // increases total 4000 and the decreases 2500 while the net settlement is 0.
    EXPECT_EQ(model["rows"][2]["kind"], "收款");
    EXPECT_EQ(model["rows"][2]["summary"], "收款");
    EXPECT_EQ(model["rows"][3]["kind"], "收款撤销");
    EXPECT_EQ(model["rows"][3]["summary"], "撤销收款（原单 SK20260305-0001）");
    // A statement has no meaning for all partners together, so a missing partner is refused
    // instead of giving an empty report.
    expect_refusal(render("target_type=REPORT&target_key=statement"), {400, "INVALID_INPUT", "请指定往来单位"},
                   "statement without a partner");

    // The statement's partner and the ageing's cut-off fill their placeholders.
    struct Filled {
        const char *key, *column;
        std::string query, header;
    };
    // Each report fills one of the two placeholders and has no value for the other, which must
    // stay in the header as written and not turn into an empty text.
    const Filled filled[] = {
        {"statement", "summary", "&partner_key=" + customer_key, "对账：华东商贸 {as_of}"},
        {"ar-ap-aging", "partner_name", "&as_of=2026-03-04", "对账：{partner} 2026-03-04"},
    };
    for (const auto& [key, column, query, header] : filled) {
        // The target key is part of the template code, which keeps the two templates apart.
        json t = template_body(std::string("H-") + key, "REPORT", key);
        t["header_text"] = "对账：{partner} {as_of}";
        // Replaces the default columns of template_body, which are meant for documents, with one
        // column that the report really has.
        t["columns"] = json::array({{{"column_key", column}}});
        const json made = create_template(t);
        // The template is not a default, so its id has to be passed for the header to be used.
        model = render_ok(std::string("target_type=REPORT&target_key=") + key + query +
                          "&template_id=" + std::to_string(made["id"].get<int64_t>()));
        EXPECT_EQ(model["header_text"], header) << key;
    }
}

// An account opened at 500.00, a receipt of 100.00 and its reversal, and a
// payment whose note happens to begin with "撤销": only the real reversal
// reads as one.
TEST_F(PrintApi, FundLedgerReport) {
    // Sets the opening balance to 500.00 directly in the database, before any settlement is made,
    // so the running balance starts from a known figure.
    exec("UPDATE fund_account SET opening_cents = 50000 WHERE id = 1;");
    SettlementCreateInput in;
    in.direction = 1;
    in.partner_key = "C:" + std::to_string(customer);
    in.amount_cents = 10000;
    in.account_id = 1;
    in.method = "BANK";
    in.settled_on = "2026-03-02";
    const SettlementRow receipt = services().settlement.create(in);
    services().settlement.reverse(receipt.id);
    // The same input is used again for the payment. The account stays 1, so both settlements land
    // in one ledger; partner, amount, method, note and date are replaced.
    in.direction = -1;
    in.partner_key = "S:" + std::to_string(supplier);
    in.amount_cents = 2000;
    in.method = "CASH";
    // Begins with the word that marks a reversal. A print that judged the kind from the note would
    // wrongly call this payment a reversal.
    in.note = "撤销了上月的多付款";
    in.settled_on = "2026-03-03";
    services().settlement.create(in);

    // The start date is needed for the opening row below, which is dated with the first day of the
    // period.
    json model = render_ok("target_type=REPORT&target_key=fund-ledger&account_id=1&from=2026-03-01");
    EXPECT_EQ(model["title"], "资金流水");
    EXPECT_EQ(model["subtitle"], "2026-03-01 至 截止不限；账户 ID 1");
    // This report has no totals, and the member must then be an empty object instead of being
    // absent.
    EXPECT_EQ(model["totals"], json::object());
    const json& rows = model["rows"];
    ASSERT_EQ(rows.size(), 4u);
    // The opening row is no real movement: income and expense are 0, it has no document number,
    // and the method reads as not recorded.
    EXPECT_EQ(rows[0], (json{{"balance_cents", 50000}, {"date", "2026-03-01"}, {"doc_no", ""}, {"expense_cents", 0},
                             {"income_cents", 0}, {"kind", "期初"}, {"method", "未记录"}, {"operator", ""},
                             {"partner_name", ""}, {"summary", "期初余额"}}));
    std::vector<std::string> kinds;
    std::vector<int64_t> balances;
    // Gathers two columns over the rows, so one comparison each covers the order of the movements
    // and the running balance.
    for (const json& r : rows) {
        kinds.push_back(r["kind"]);
        balances.push_back(r["balance_cents"]);
    }
    // The reversal is dated today, after the payment of 2026-03-03.
    EXPECT_EQ(kinds, (std::vector<std::string>{"期初", "收款", "付款", "撤销收款"}));
    // 50000 + 10000 = 60000, minus the payment of 2000 = 58000, minus the reversed receipt of
    // 10000 = 48000.
    EXPECT_EQ(balances, (std::vector<int64_t>{50000, 60000, 58000, 48000}));
    EXPECT_EQ(rows[1]["method"], "银行");
    EXPECT_EQ(rows[1]["income_cents"], 10000);
    // The reversal prints as a negative receipt.
    EXPECT_EQ(rows[3]["income_cents"], -10000);
    // The reversal must stay on the income side. Booked as an expense it would give the same
    // balance but overstate both income and expense.
    EXPECT_EQ(rows[3]["expense_cents"], 0);

    EXPECT_EQ(render_ok("target_type=REPORT&target_key=fund-ledger&account_id=all")["subtitle"], "全部期间；账户 全部账户");
    model = render_ok("target_type=REPORT&target_key=fund-ledger");
    // Leaving the account out is not the same as asking for all accounts: the subtitle says that
    // none was chosen, and one row is printed in place of the four above.
    EXPECT_EQ(model["subtitle"], "全部期间；账户 未指定账户");
    EXPECT_EQ(model["rows"].size(), 1u);
    // An unknown account is refused with 404, unlike an unknown item in the stock balance, which
    // gives an empty report.
    expect_refusal(render("target_type=REPORT&target_key=fund-ledger&account_id=987654"),
                   {404, "NOT_FOUND", "资金账户不存在"}, "unknown account");
    expect_refusal(render("target_type=REPORT&target_key=fund-ledger&account_id=x1"),
                   {400, "INVALID_INPUT", "参数格式不正确: account_id"}, "account without digits");
}

} // namespace
} // namespace mirvel::test
