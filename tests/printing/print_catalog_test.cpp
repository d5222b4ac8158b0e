// The print target catalogue, templates and their validation, the page-fit
// plan and the printed texts: pure code, no database.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "documents/code_labels.h"
#include "documents/quantity.h"
#include "printing/print_catalog.h"
#include "printing/print_layout.h"
#include "printing/print_render.h"
#include "printing/print_template.h"
#include "reports/report_texts.h"

namespace mirvel {
namespace {

using nlohmann::json;

// Pins the printing code from the catalogue to the printed text. A JSON body goes through
// template_from_json, which refuses wrong types, then validate_template, which checks it against
// the catalogue and normalises its columns in place. resolved_print_columns joins a template's
// columns with their catalogue definitions, and plan_print_layout turns the result into widths, a
// scale and a warning. The remaining tests compare label, number and placeholder texts with fixed
// expectations, and the row writer with nlohmann's output.
int width_sum(const PrintTargetDef& t) {
    int sum = 0;
    for (const PrintColumnDef& c : t.columns) sum += c.width;
    return sum;
}

// Searches by key. A miss is recorded with ADD_FAILURE, which does not end the test, so a
// reference still has to be returned; the empty definition is static because a plain local would
// be gone once the function returned.
const PrintColumnDef& column(const PrintTargetDef& t, const std::string& key) {
    for (const PrintColumnDef& c : t.columns) {
        if (c.key == key) return c;
    }
    ADD_FAILURE() << "no column " << key << " in " << t.code;
    static const PrintColumnDef none;
    return none;
}

TEST(PrintCatalog, TargetsInOrderWithTheirWidths) {
    struct Want {
        const char* kind;
        const char* code;
        const char* label;
        size_t columns;
        int width;
    };
    // Entries are matched to the catalogue by index, so the order here is part of what is checked:
    // moving a target fails the test just as a changed width does. The last two values are the
    // number of columns and the sum of their widths in mm.
    const Want want[] = {
        {"DOC", "SAL_OUT", "销售出库单", 11, 210},       {"DOC", "PUR_IN", "采购入库单", 11, 210},
        {"DOC", "PUR_RET", "采购退货单", 11, 210},       {"DOC", "SAL_RET", "销售退货单", 11, 210},
        {"DOC", "STK_TRF", "库存调拨单", 6, 170},        {"DOC", "STK_CNT", "库存盘点单", 11, 210},
        {"DOC", "OTH_IN", "其他入库单", 11, 210},        {"DOC", "OTH_OUT", "其他出库单", 11, 210},
        {"DOC", "SAL_ORDER", "销售订单", 11, 210},       {"DOC", "PUR_ORDER", "采购订单", 11, 210},
        {"DOC", "CST_ADJ", "成本调整单", 7, 180},        {"REPORT", "stock-balance", "库存余额表", 7, 168},
        {"REPORT", "stock-ledger", "库存流水明细", 9, 184}, {"REPORT", "goods-flow", "收发明细", 12, 200},
        {"REPORT", "inventory-summary", "进销存汇总", 12, 184}, {"REPORT", "sales-profit", "销售毛利", 8, 150},
        {"REPORT", "sales-customer", "销售报表（按客户）", 10, 194},
        {"REPORT", "sales-salesperson", "销售报表（按业务员）", 11, 200},
        {"REPORT", "purchase-detail", "采购明细", 12, 252},
        {"REPORT", "purchase-summary-supplier", "采购汇总（按供应商）", 7, 152},
        {"REPORT", "purchase-summary-item", "采购汇总（按商品）", 10, 182},
        {"REPORT", "other-flow-summary", "其他出入库汇总", 5, 176},
        {"REPORT", "ar-ap-aging", "应收应付余额与账龄", 8, 156},
        {"REPORT", "statement", "对账单", 7, 162},
        {"REPORT", "fund-ledger", "资金流水", 10, 214},
    };
    const auto& targets = print_targets();
    // Fatal on purpose: the loop runs over the catalogue's size and indexes this table, so a
    // longer catalogue would read past the table's end.
    ASSERT_EQ(targets.size(), std::size(want));
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(want[i].code);
        EXPECT_EQ(targets[i].kind, want[i].kind);
        EXPECT_EQ(targets[i].code, want[i].code);
        EXPECT_EQ(targets[i].label, want[i].label);
        EXPECT_EQ(targets[i].columns.size(), want[i].columns);
        EXPECT_EQ(width_sum(targets[i]), want[i].width);
        // Both sets are new for each target, so a key or label may recur between targets but not
        // within one; insert().second is false on a repeat.
        std::set<std::string> keys, labels;
        for (const PrintColumnDef& c : targets[i].columns) {
            EXPECT_TRUE(keys.insert(c.key).second) << c.key;
            EXPECT_TRUE(labels.insert(c.label).second) << c.label;
            EXPECT_GE(c.width, 10) << c.key;
            EXPECT_LE(c.width, 44) << c.key;
            // This holds in one direction only: a MONEY column must have a key ending in _cents,
            // but a key with that ending is not required to be MONEY.
            EXPECT_TRUE(c.type != "MONEY" || c.key.ends_with("_cents")) << c.key;
        }
    }
    // The ordinary kinds print the very same columns; a transfer (index 4)
    // has no price, amount or tax.
    for (size_t i = 1; i < 10; ++i) {
        // The loop covers indexes 1 to 9 and stops before CST_ADJ at index 10, which has 7 columns
        // of its own. Index 0, SAL_OUT, is the pattern the others are compared with.
        if (targets[i].code == "STK_TRF") continue;
        // Has to stop the test on a mismatch, because the inner loop uses one index for both
        // column lists.
        ASSERT_EQ(targets[i].columns.size(), targets[0].columns.size());
        for (size_t c = 0; c < targets[0].columns.size(); ++c) {
            EXPECT_EQ(targets[i].columns[c].key, targets[0].columns[c].key);
            EXPECT_EQ(targets[i].columns[c].label, targets[0].columns[c].label);
        }
    }
}

TEST(PrintCatalog, LabelsThatDifferBetweenTargets) {
    const PrintTargetDef& sal_out = *find_print_target("DOC", "SAL_OUT");
    const PrintTargetDef& adj = *find_print_target("DOC", "CST_ADJ");
    EXPECT_EQ(column(sal_out, "amount_cents").label, "金额（录入价）");
    EXPECT_EQ(column(sal_out, "line_no").align, "LEFT");
    EXPECT_EQ(column(sal_out, "line_no").type, "INTEGER");
    EXPECT_EQ(column(adj, "item_name").label, "商品");
    EXPECT_EQ(column(adj, "warehouse").label, "仓库");
    for (const PrintColumnDef& c : adj.columns) EXPECT_NE(c.key, "line_no");
    // The same key, doc_no, carries a different label in each of these two reports, so a label
    // cannot be looked up by key alone; the target is needed too.
    EXPECT_EQ(column(*find_print_target("REPORT", "stock-ledger"), "doc_no").label, "单据号");
    EXPECT_EQ(column(*find_print_target("REPORT", "purchase-detail"), "doc_no").label, "单号");
    EXPECT_EQ(column(*find_print_target("REPORT", "stock-balance"), "amount_cents").label, "金额（元）");
    EXPECT_EQ(column(*find_print_target("REPORT", "ar-ap-aging"), "d1_30_cents").label, "1-30 天（元）");
    // The check inside the loop says which column may be PERCENT, but it would also pass if there
    // were none. The counter closes that gap by demanding exactly one.
    int percent = 0;
    for (const PrintTargetDef& t : print_targets()) {
        for (const PrintColumnDef& c : t.columns) {
            if (c.type == "PERCENT") {
                ++percent;
                EXPECT_EQ(t.code + "/" + c.key, "sales-profit/margin");
            }
        }
    }
    EXPECT_EQ(percent, 1);
    // The same key as in sales-profit but another type: here the margin is a text column, which is
    // why it does not add to the count above.
    EXPECT_EQ(column(*find_print_target("REPORT", "sales-customer"), "margin").type, "TEXT");
}

TEST(PrintCatalog, LookupIsExact) {
    const PrintTargetDef* sal_out = find_print_target("DOC", "SAL_OUT");
    ASSERT_NE(sal_out, nullptr);
    EXPECT_EQ(sal_out->label, "销售出库单");
    ASSERT_NE(find_print_target("REPORT", "stock-balance"), nullptr);
    // Near misses that must not match: wrong case in either part, a code under the other kind, a
    // trailing space, and empty parts. Lookup neither trims nor folds case.
    const std::pair<const char*, const char*> misses[] = {
        {"doc", "SAL_OUT"}, {"DOC", "sal_out"}, {"REPORT", "SAL_OUT"}, {"DOC", "stock-balance"},
        {"DOC", "SAL_OUT "}, {"", ""},          {"DOC", ""},
    };
    for (const auto& [kind, code] : misses) {
        EXPECT_EQ(find_print_target(kind, code), nullptr) << kind << "/" << code;
    }
}

TEST(PrintCatalog, ConcurrentCallersShareOneCatalogue) {
    const std::vector<PrintTargetDef>* seen[8] = {};
    std::vector<std::thread> threads;
    // Each thread writes to its own array element, so the writes need no lock. The lambda's
    // reference is bound to the element itself, not to the loop variable, and stays valid after
    // the iteration ends.
    for (auto& s : seen) threads.emplace_back([&s] { s = &print_targets(); });
    // Joining comes before the comparison, so all eight pointers have been written when they are
    // read.
    for (auto& t : threads) t.join();
    for (const auto* s : seen) EXPECT_EQ(s, &print_targets());
}

// ---- templates -------------------------------------------------------------

json valid_body() {
    // A short body that passes validation, as the "valid" case below shows. Members left out take
    // the reader's defaults, so a test that patches one member breaks one rule at a time.
    return {{"code", "T1"},
            {"name", "出库单"},
            {"target_type", "DOC"},
            {"target_key", "SAL_OUT"},
            {"columns", json::array({{{"column_key", "item_name"}}, {{"column_key", "qty"}}})}};
}

// Returns the refusal's text, or an empty string when the template passes. Reading the JSON stays
// outside the try block, so a BAD_REQUEST thrown there ends the test with an error and is not
// mistaken for a validation message.
std::string validation_message(const json& body) {
    PrintTemplate t = template_from_json(body);
    try {
        validate_template(t);
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "INVALID_INPUT");
        return e.what();
    }
    return "";
}

TEST(PrintTemplates, ValidationRefusesTheFirstBrokenRule) {
    const std::string long_text(501 * 3, '\0');
    std::string chinese_501;
    // Each of these characters takes three bytes in UTF-8, so 501 of them are 1503 bytes. The
    // limit counts characters: 500 of them, 1500 bytes, pass in LimitsThatPass.
    for (int i = 0; i < 501; ++i) chinese_501 += "字";
    // A null patch stands for a body with no members at all; any other patch is an object. An
    // empty message means the body must pass.
    struct Case {
        const char* label;
        json patch;  // merged over the valid body
        std::string message;
    };
    // Where several rules are broken, the expected text shows which is checked first: the empty
    // body also lacks a code and a name, yet the unknown target is reported, with nothing on
    // either side of the slash. The paper size is checked for A4 too, not just for CUSTOM. In the
    // last two cases, keeping only the low 32 bits would turn 4294967308 into 12 and -4294967296
    // into 0, both legal values.
    const Case cases[] = {
        {"valid", json::object(), ""},
        {"empty body", nullptr, "未知的打印目标：/"},
        {"lower-case kind", {{"target_type", "doc"}}, "未知的打印目标：doc/SAL_OUT"},
        {"empty code", {{"code", ""}}, "模板编码不能为空"},
        {"empty name", {{"name", ""}}, "模板名称不能为空"},
        {"page size", {{"page_size", "a4"}}, "纸张只能是 A4、A5 或自定义"},
        {"orientation", {{"orientation", "portrait"}}, "纸张方向只能是纵向或横向"},
        {"custom without width", {{"page_size", "CUSTOM"}, {"paper_height_mm", 100}}, "自定义纸张必须填写宽高"},
        {"A4 with 2000 mm", {{"paper_width_mm", 2000}}, "纸张宽高需在 0-1000mm 之间"},
        {"margin 51", {{"margin_mm", 51}}, "页边距需在 0-50mm 之间"},
        {"paper kind", {{"paper_kind", "ROLL"}}, "纸张类型只能是单页纸或连续纸"},
        {"scale mode", {{"scale_mode", "FIT"}}, "缩放方式只能是按纸宽自适应或原始尺寸"},
        {"font 25", {{"font_size_pt", 25}}, "字号需在 6-24pt 之间"},
        {"footer of 501 characters", {{"footer_text", chinese_501}}, "页眉页脚不能超过 500 个字符"},
        {"columns null", {{"columns", nullptr}}, "模板至少需要配置一列"},
        {"key of another target", {{"columns", json::array({{{"column_key", "warehouse"}}})}}, "打印目标不包含列：warehouse"},
        {"same key twice",
         {{"columns", json::array({{{"column_key", "qty"}}, {{"column_key", "unit"}}, {{"column_key", "qty"}}})}},
         "列重复：qty"},
        {"column width 501", {{"columns", json::array({{{"column_key", "qty"}, {"width_mm", 501}}})}}, "列宽需在 0-500mm 之间"},
        {"lower-case align", {{"columns", json::array({{{"column_key", "qty"}, {"align", "left"}}})}},
         "列对齐只能是左对齐、居中或右对齐"},
        {"column font 5", {{"columns", json::array({{{"column_key", "qty"}, {"font_size_pt", 5}}})}}, "列字号需为 0 或 6-24pt"},
        // A value beyond 32 bits is clamped, so it cannot wrap into range.
        {"margin 2^32 + 12", {{"margin_mm", 4294967308LL}}, "页边距需在 0-50mm 之间"},
        {"column width -2^32", {{"columns", json::array({{{"column_key", "qty"}, {"width_mm", -4294967296LL}}})}},
         "列宽需在 0-500mm 之间"},
    };
    for (const Case& c : cases) {
        json body = c.patch.is_null() ? json::object() : valid_body();
        // In a merge patch a null value removes the member, so "columns null" is tested as a body
        // without columns. An array is replaced whole, not merged element by element.
        if (!c.patch.is_null()) body.merge_patch(c.patch);
        if (c.patch.is_object() && c.patch.contains("columns") && c.patch["columns"].is_null()) body.erase("columns");
        EXPECT_EQ(validation_message(body), c.message) << c.label;
    }
}

TEST(PrintTemplates, LimitsThatPass) {
    std::string chinese_500;
    for (int i = 0; i < 500; ++i) chinese_500 += "字";
    // The accepted side of the limits: both ends of the margin and font ranges are included, and a
    // column may be exactly 500 mm wide. Set against the refusals above, 50 passes where 51 fails,
    // and 24 passes where 25 fails.
    const json passing[] = {
        {{"margin_mm", 0}},
        {{"margin_mm", 50}},
        {{"page_size", "CUSTOM"}, {"paper_width_mm", 1}, {"paper_height_mm", 1000}},
        {{"header_text", chinese_500}, {"footer_text", chinese_500}},
        {{"font_size_pt", 6}},
        {{"font_size_pt", 24}},
        {{"columns", json::array({{{"column_key", "qty"}, {"width_mm", 500}, {"font_size_pt", 24}},
                                  {{"column_key", "unit"}, {"font_size_pt", 6}, {"visible", false}}})}},
    };
    for (const json& patch : passing) {
        json body = valid_body();
        body.merge_patch(patch);
        EXPECT_EQ(validation_message(body), "") << patch.dump();
    }
}

TEST(PrintTemplates, ValidationNormalisesColumns) {
    json body = valid_body();
    // The positions 5, 2 and 9 are out of order on purpose. Validation keeps the order of the
    // array and renumbers it 1, 2, 3, so price_cents stays first although item_name has the lower
    // position. Sorting by position happens in resolved_print_columns.
    body["columns"] = json::array({{{"column_key", "price_cents"}, {"position", 5}, {"align", ""}},
                                   {{"column_key", "item_name"}, {"position", 2}},
                                   {{"column_key", "qty"}, {"position", 9}, {"visible", false}, {"align", "CENTER"}}});
    PrintTemplate t = template_from_json(body);
    validate_template(t);
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[0].column_key, "price_cents");
    EXPECT_EQ(t.columns[0].align, "RIGHT");  // the catalogue's, for an empty alignment
    EXPECT_EQ(t.columns[1].align, "LEFT");   // absent: a new column's
    EXPECT_EQ(t.columns[2].align, "CENTER");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.columns[i].position, i + 1);
    EXPECT_FALSE(t.columns[2].visible);
}

TEST(PrintTemplates, JsonReadingByType) {
    json body = valid_body();
    // Fractions are cut off, not rounded: 12.7 reads as 12 and 20.9 as 20. A boolean is taken as a
    // number, so true becomes 1. That font size is outside the 6-24 range, but reading does not
    // check ranges; validation does.
    body["margin_mm"] = 12.7;
    body["font_size_pt"] = true;
    body["columns"][0]["width_mm"] = 20.9;
    PrintTemplate t = template_from_json(body);
    EXPECT_EQ(t.margin_mm, 12);
    EXPECT_EQ(t.font_size_pt, 1);
    EXPECT_EQ(t.columns[0].width_mm, 20);
    EXPECT_EQ(t.version, 1);
    // Columns that are not an array read as no columns, whereas an array holding something other
    // than objects is refused, as in the list below.
    EXPECT_TRUE(template_from_json(json{{"columns", "qty"}}).columns.empty());

    // Wrong JSON types are the client's mistake: 400, never a default.
    const json wrong[] = {
        {{"margin_mm", "12"}},
        {{"code", 7}},
        {{"name", nullptr}},
        {{"active", 1}},
        {{"version", true}},
        {{"version", "2"}},
        {{"columns", json::array({"qty"})}},
        {{"columns", json::array({{{"column_key", "qty"}, {"position", "3"}}})}},
        {{"columns", json::array({{{"column_key", "qty"}, {"bold", "yes"}}})}},
    };
    for (const json& patch : wrong) {
        json b = valid_body();
        b.merge_patch(patch);
        // merge_patch has just removed the name, because null means delete there. It is put back
        // as an explicit null, since the case is about a null value and not an absent member.
        if (patch.contains("name")) b["name"] = nullptr;
        try {
            (void)template_from_json(b);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted " << patch.dump();
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "BAD_REQUEST") << patch.dump();
        }
    }
    try {
        (void)template_from_json(json::array());
        ADD_FAILURE() << "accepted an array body";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BAD_REQUEST");
    }
}

TEST(PrintTemplates, JsonFormHasEveryMember) {
    const json j = template_to_json(builtin_print_template("DOC", "SAL_OUT"));
    // An exact count, so adding or removing a member of the JSON form has to be matched here. The
    // loop then checks that even a built-in template, which has id 0 and no creation time, gives
    // empty values and not null.
    EXPECT_EQ(j.size(), 24u);
    for (const auto& [key, value] : j.items()) EXPECT_FALSE(value.is_null()) << key;
    EXPECT_EQ(j["id"], 0);
    EXPECT_EQ(j["version"], 0);
    EXPECT_EQ(j["created_at"], "");
    EXPECT_EQ(j["code"], "builtin:DOC/SAL_OUT");
    EXPECT_EQ(j["name"], "销售出库单（内置默认）");
    ASSERT_EQ(j["columns"].size(), 11u);
    EXPECT_EQ(j["columns"][0].size(), 7u);
    EXPECT_EQ(j["columns"][10]["position"], 11);
    EXPECT_EQ(j["columns"][10]["column_key"], "with_tax_cents");
    EXPECT_EQ(j["columns"][10]["width_mm"], 20);
    EXPECT_EQ(j["columns"][10]["align"], "RIGHT");
    // Members come out in byte order of their names.
    const std::string text = j.dump();
    // The order comes from nlohmann's default object type, which keeps its members in a sorted
    // map; an insertion-ordered type would break these two checks.
    EXPECT_LT(text.find("\"active\""), text.find("\"code\""));
    EXPECT_LT(text.find("\"updated_by\""), text.find("\"version\""));

    // An unknown target gives a general template without columns instead of an error, and its code
    // still names the target asked for.
    const PrintTemplate unknown = builtin_print_template("DOC", "NOPE");
    EXPECT_EQ(unknown.name, "通用表格");
    EXPECT_TRUE(unknown.columns.empty());
    EXPECT_EQ(unknown.code, "builtin:DOC/NOPE");
}

// ---- page-fit plan ---------------------------------------------------------

TEST(PrintLayout, PlanTable) {
    // One row sets the paper, margin and modes of the built-in SAL_OUT template, then lists each
    // value the plan must return for it.
    struct Case {
        const char* label;
        std::string page_size, orientation;
        int32_t paper_w, paper_h, margin;
        std::string paper_kind, scale_mode;
        int width_override;  // -1: catalogue widths of the document columns (210 mm)
        // Printable width is paper width less both margins, never below 0: 210 - 2 × 12 = 186,
        // while 148 - 2 × 80 gives 0. Overflow is table less printable, 210 - 186 = 24. Scale is
        // printable over table in whole percent, rounded down: 186 / 210 is 88.57, so 88. It does
        // not drop below 10 and does not rise above 100.
        int32_t w, h, printable, table, overflow, scale;
        // The template's 10 pt font times the scale: 88 percent gives 8.8.
        double font;
        // True only when the table overflows and would fit with the paper turned. A4 turned offers
        // 297 - 24 = 273 mm for 210, so yes; A5 turned offers 210 - 24 = 186, so no.
        bool landscape;
        // Overflow alone gives no warning when scaling absorbs it and the font stays at 7 pt or
        // more. ORIGINAL and CONTINUOUS keep 100 percent and warn about the overflow instead,
        // CONTINUOUS even though its scale mode is FIT_WIDTH. CUSTOM paper lacking a dimension
        // falls back to A4 and still follows the orientation, hence 297 × 210.
        std::string warn, warn_text;
    };
    const Case cases[] = {
        {"A4 portrait", "A4", "PORTRAIT", 0, 0, 12, "SHEET", "FIT_WIDTH", -1, 210, 297, 186, 210, 24, 88, 8.8, true,
         "none", ""},
        {"A5 portrait", "A5", "PORTRAIT", 0, 0, 12, "SHEET", "FIT_WIDTH", -1, 148, 210, 124, 210, 86, 59, 5.9, false,
         "font_too_small", "按纸宽缩放后字号约 5.900000pt，低于 7pt 不易阅读，建议改横向或精简列"},
        {"A4 landscape", "A4", "LANDSCAPE", 0, 0, 12, "SHEET", "FIT_WIDTH", -1, 297, 210, 273, 210, 0, 100, 10.0,
         false, "none", ""},
        {"original size", "A4", "PORTRAIT", 0, 0, 12, "SHEET", "ORIGINAL", -1, 210, 297, 186, 210, 24, 100, 10.0, true,
         "original_overflow", "原始尺寸超出可打印宽度 24mm，请改横向或精简列，否则内容会被裁切"},
        {"continuous", "A4", "PORTRAIT", 0, 0, 12, "CONTINUOUS", "FIT_WIDTH", -1, 210, 297, 186, 210, 24, 100, 10.0,
         true, "continuous_overflow", "连续纸固定原始尺寸与套打位置，超出可打印宽度 24mm，请调整纸宽或精简列；不会自动缩放"},
        {"custom without size", "CUSTOM", "LANDSCAPE", 0, 100, 12, "SHEET", "FIT_WIDTH", -1, 297, 210, 273, 210, 0,
         100, 10.0, false, "paper_unknown", "自定义纸张宽高缺失，已按 A4 处理"},
        {"custom 241 x 140", "CUSTOM", "PORTRAIT", 241, 140, 5, "SHEET", "FIT_WIDTH", -1, 241, 140, 231, 210, 0, 100,
         10.0, false, "none", ""},
        {"margins wider than the paper", "A5", "PORTRAIT", 0, 0, 80, "SHEET", "FIT_WIDTH", -1, 148, 210, 0, 210, 210,
         10, 1.0, false, "font_too_small", "按纸宽缩放后字号约 1.000000pt，低于 7pt 不易阅读，建议改横向或精简列"},
        {"narrow custom paper", "CUSTOM", "PORTRAIT", 30, 500, 0, "SHEET", "FIT_WIDTH", -1, 30, 500, 30, 210, 180, 14,
         1.4, true, "font_too_small", "按纸宽缩放后字号约 1.400000pt，低于 7pt 不易阅读，建议改横向或精简列"},
        {"automatic widths", "A4", "PORTRAIT", 0, 0, 12, "SHEET", "FIT_WIDTH", 0, 210, 297, 186, 198, 12, 93, 9.3, true,
         "none", ""},
        {"unknown page size text", "a5", "PORTRAIT", 0, 0, 0, "SHEET", "FIT_WIDTH", -1, 210, 297, 210, 210, 0, 100,
         10.0, false, "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintTemplate t = builtin_print_template("DOC", "SAL_OUT");
        t.page_size = c.page_size;
        t.orientation = c.orientation;
        t.paper_width_mm = c.paper_w;
        t.paper_height_mm = c.paper_h;
        t.margin_mm = c.margin;
        t.paper_kind = c.paper_kind;
        t.scale_mode = c.scale_mode;
        // An override of 0 leaves the widths to the planner, which gives the eleven columns 198 mm
        // together and reports them in auto_columns. With -1 the template's own widths stay.
        if (c.width_override >= 0) {
            for (auto& col : t.columns) col.width_mm = c.width_override;
        }
        // Resolved after the widths were changed, because the plan works on this list as well as
        // on the template.
        const auto columns = resolved_print_columns(t);
        const PrintLayoutPlan p = plan_print_layout(t, columns);
        EXPECT_EQ(p.width_mm, c.w);
        EXPECT_EQ(p.height_mm, c.h);
        EXPECT_EQ(p.printable_width_mm, c.printable);
        EXPECT_EQ(p.table_width_mm, c.table);
        EXPECT_EQ(p.overflow_mm, c.overflow);
        EXPECT_EQ(p.scale_percent, c.scale);
        EXPECT_DOUBLE_EQ(p.effective_font_pt, c.font);
        EXPECT_EQ(p.suggest_landscape, c.landscape);
        EXPECT_EQ(p.warn, c.warn);
        EXPECT_EQ(p.warn_text, c.warn_text);
        EXPECT_EQ(p.auto_columns, c.width_override == 0 ? 11 : 0);
    }
}

TEST(PrintLayout, ResolvedColumnsFollowPositionsAndSkipUnknownOrHidden) {
    PrintTemplate t = builtin_print_template("DOC", "SAL_OUT");
    // The second value is the position, the third the visible flag. By position the order is
    // item_name 0, gone_key 1, unit 2, qty 3, price_cents 4; gone_key is not in the catalogue and
    // unit is hidden, so three remain. Validation would refuse the unknown key, whereas resolving
    // passes over it.
    t.columns = {{"qty", 3, true, 0, "", 0, false},
                 {"gone_key", 1, true, 30, "LEFT", 0, false},
                 {"unit", 2, false, 10, "LEFT", 0, false},
                 {"price_cents", 4, true, 25, "CENTER", 12, true},
                 {"item_name", 0, true, 40, "LEFT", 0, false}};
    const auto cols = resolved_print_columns(t);
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].def.key, "item_name");
    EXPECT_EQ(cols[1].def.key, "qty");
    EXPECT_EQ(cols[1].align, "RIGHT");  // empty: the catalogue's
    EXPECT_EQ(cols[1].def.label, "数量");
    EXPECT_EQ(cols[2].def.key, "price_cents");
    EXPECT_EQ(cols[2].width_mm, 25);
    EXPECT_EQ(cols[2].font_size_pt, 12);
    EXPECT_TRUE(cols[2].bold);
    EXPECT_EQ(cols[2].align, "CENTER");

    t.columns = {{"nothing", 1, true, 30, "LEFT", 0, false}};
    // With no column left the table is 0 mm wide. The plan must then answer 100 percent without a
    // warning, and not divide by that width.
    const PrintLayoutPlan p = plan_print_layout(t, resolved_print_columns(t));
    EXPECT_EQ(p.table_width_mm, 0);
    EXPECT_EQ(p.scale_percent, 100);
    EXPECT_EQ(p.warn, "none");
    t.target_key = "NOPE";
    EXPECT_TRUE(resolved_print_columns(t).empty());
}

// ---- texts -----------------------------------------------------------------

TEST(PrintTexts, MoneyMarginPeriodDimension) {
    // The negative amounts under one yuan matter most: -5 / 100 is 0 in integer division, which
    // loses the sign, so "-0.05" needs it handled separately.
    const std::pair<int64_t, const char*> money[] = {{12345, "123.45"}, {5, "0.05"},     {-5, "-0.05"},
                                                     {0, "0.00"},       {1, "0.01"},     {-100, "-1.00"},
                                                     {99, "0.99"},      {123456789, "1234567.89"}};
    for (const auto& [cents, text] : money) EXPECT_EQ(export_yuan(cents), text) << cents;

    struct Margin {
        int64_t base, part;
        const char* text;
    };
    // The text is part over base in percent, to one decimal, with halves rounded away from zero: 1
    // / 16 is 6.25 and prints 6.3, and -23.45 prints -23.5. The sign survives rounding to zero, as
    // in "-0.0%". A base of 0 gives a dash. The last rows need more than 64 bits: INT64_MAX times
    // 100 does not fit, and INT64_MIN has no positive counterpart.
    const Margin margins[] = {
        {10000, 2345, "23.5%"}, {10000, -2345, "-23.5%"}, {300, 1, "0.3%"},   {100000, -1, "-0.0%"},
        {0, 0, "—"},            {0, 500, "—"},            {-200, -50, "25.0%"}, {3, 1, "33.3%"},
        {3, 2, "66.7%"},        {8, 1, "12.5%"},          {16, 1, "6.3%"},     {-500, 100, "-20.0%"},
        {500, 0, "0.0%"},       {1, 3, "300.0%"},         {INT64_MIN, INT64_MIN, "100.0%"},
        {1, INT64_MAX, "922337203685477580700.0%"},
    };
    for (const Margin& m : margins) EXPECT_EQ(margin_text(m.base, m.part), m.text) << m.base << " " << m.part;

    // Two empty dates give one phrase for the whole period; a single empty date is named as an
    // open start or end.
    EXPECT_EQ(period_label("", ""), "全部期间");
    EXPECT_EQ(period_label("2026-01-01", ""), "2026-01-01 至 截止不限");
    EXPECT_EQ(period_label("", "2026-01-31"), "起始不限 至 2026-01-31");
    EXPECT_EQ(period_label("2026-01-01", "2026-01-31"), "2026-01-01 至 2026-01-31");
    // Only 0 means all; a negative number is printed as an id like any other.
    EXPECT_EQ(dimension_label(0, "商品"), "商品 全部");
    EXPECT_EQ(dimension_label(12, "仓库"), "仓库 ID 12");
    EXPECT_EQ(dimension_label(-3, "仓库"), "仓库 ID -3");

    // Rates are in hundredths of a percent, and trailing zeros are dropped: 1300 is 13%, 650 is
    // 6.5%, 905 is 9.05%.
    const std::pair<int64_t, const char*> rates[] = {{1300, "13%"}, {650, "6.5%"}, {905, "9.05%"}, {0, "0%"}};
    for (const auto& [bp, text] : rates) EXPECT_EQ(rate_text(bp), text) << bp;
}

TEST(PrintTexts, CodeLabels) {
    struct Case {
        std::string (*fn)(std::string_view);
        const char* code;
        const char* label;
    };
    // Codes without a label come back unchanged, and matching is exact, so "cash" and " CASH" are
    // not translated. An empty method has a label of its own, an empty category has none. In
    // stock_biz_label an unlisted code ending in _REVERSE is labelled by the part before it plus
    // 回冲: XYZ_REVERSE gives XYZ回冲. With nothing before the suffix the code stays as it is.
    const Case cases[] = {
        {biz_category_label, "GIFT", "赠品"},     {biz_category_label, "OPENING", "期初"},
        {biz_category_label, "gift", "gift"},     {biz_category_label, "", ""},
        {method_label, "", "未记录"},             {method_label, "ALIPAY", "支付宝"},
        {method_label, "cash", "cash"},           {method_label, " CASH", " CASH"},
        {doc_type_label, "STK_TRF", "库存调拨"},  {doc_type_label, "STK_CNT", "库存盘点"},
        {doc_type_label, "OPENING_AR", "期初应收"},   {doc_type_label, "OPENING_AP", "期初应付"},
        {doc_type_label, "CST_ADJ", "CST_ADJ"},
        {stock_biz_label, "STK_TRF", "调拨出库"}, {stock_biz_label, "STK_CNT", "盘点调整"},
        {stock_biz_label, "REVERSE", "反审核回冲"}, {stock_biz_label, "PUR_IN_REVERSE", "采购入库回冲"},
        {stock_biz_label, "STK_CNT_IN_REVERSE", "盘盈回冲"}, {stock_biz_label, "XYZ_REVERSE", "XYZ回冲"},
        {stock_biz_label, "REVERSE_REVERSE", "反审核回冲回冲"}, {stock_biz_label, "_REVERSE", "_REVERSE"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.code), c.label) << c.code;
    EXPECT_EQ(doc_status_label("DRAFT"), "草稿");
    EXPECT_EQ(doc_status_label("APPROVED"), "已审核");
    EXPECT_EQ(doc_status_label("VOIDED"), "已作废");
    EXPECT_EQ(doc_status_label("approved"), "approved");
}

TEST(PrintTexts, Placeholders) {
    // Keys are filled one after another in the map's sorted order. That is why {a} becomes {b} and
    // then B: b comes after a. Names must match exactly, braces included, and a placeholder
    // without a value, such as {page}, stays in the text.
    const std::map<std::string, std::string> values = {
        {"a", "{b}"}, {"b", "B"}, {"company_name", "青柚商贸"}, {"self", "{self}"}};
    struct Case {
        const char* text;
        const char* filled;
    };
    const Case cases[] = {
        {"{company_name} {page}", "青柚商贸 {page}"},
        {"{company_name}{company_name}", "青柚商贸青柚商贸"},
        {"{self}-{self}", "{self}-{self}"},  // an inserted value is not filled again by its own key
        {"{a}", "B"},                         // a later key fills what an earlier value inserted
        {"{ b}{B}{b", "{ b}{B}{b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(apply_placeholders(c.text, values), c.filled) << c.text;
}

// Rows written straight as text read back as the rows a JSON tree gives,
// also for texts that need escaping or hold invalid UTF-8.
TEST(PrintRowsText, CellsMatchTheJsonWriter) {
    // The third text is 13 characters long, so a length of 14 takes in the literal's closing zero
    // byte too, and the string ends in two control characters that must be escaped.
    const std::string tricky[] = {"", "苹果 \"A\" \\ /", std::string("tab\tnew\nline\x01", 14), "bad \xFF\xFE end"};
    PrintRows direct, tree;
    // The smallest 64-bit value, written as a subtraction because its positive form does not fit
    // the type.
    int64_t n = -9223372036854775807 - 1;
    for (const std::string& t : tricky) {
        // The cells are given in sorted key order, the order in which the JSON tree writes its
        // members. In any other order the two texts would differ although the rows were equal.
        direct.begin_row().cell("amount_cents", n).cell("name", t).cell("qty", "1.25").end_row();
        tree.push_back({{"amount_cents", n}, {"name", t}, {"qty", "1.25"}});
        n = n / 3 + 7;
    }
    // A row without cells must come out as an empty object and still be counted and separated from
    // the row before it.
    direct.begin_row().end_row();
    tree.push_back(nlohmann::json::object());
    EXPECT_EQ(direct.size(), tree.size());
    EXPECT_EQ(direct.text(), tree.text());
    // text() holds the rows without the surrounding brackets, so they are added here to make a
    // JSON array.
    const nlohmann::json back = nlohmann::json::parse("[" + direct.text() + "]");
    EXPECT_EQ(back[1]["name"], "苹果 \"A\" \\ /");
    // Each invalid byte becomes one replacement character, U+FFFD, which is EF BF BD in UTF-8: two
    // bad bytes, two replacements.
    EXPECT_EQ(back[3]["name"], "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}

} // namespace
} // namespace mirvel
