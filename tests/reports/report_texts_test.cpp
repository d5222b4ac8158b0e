// The report frame without a server: reading the filter from a query, the
// texts reports print, the business labels of ledger rows, the JSON text
// writer and the preamble of a report file.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "core/csv.h"
#include "core/db.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/table_stream.h"
#include "core/xlsx_writer.h"
#include "documents/code_labels.h"
#include "documents/fund_ledger.h"
#include "documents/quantity.h"
#include "http/http_json.h"
#include "reports/report_download.h"
#include "reports/report_filter.h"
#include "reports/report_json.h"
#include "reports/report_service.h"
#include "reports/report_texts.h"

using namespace mirvel;

namespace {

// Fills only the parameters of a request, with the HTTP library's own query parser, so percent
// escapes and repeated names behave as they do for a request off the wire: "salesperson_id=1%20"
// reaches the filter as "1" and a blank.
httplib::Request query(const std::string& q) {
    httplib::Request req;
    httplib::detail::parse_query_text(q, req.params);
    return req;
}

// Flattens a filter into one line so that a single comparison covers all these fields. The order
// is from, to, item, warehouse, customer, supplier, salesperson, limit, offset, flow, category. An
// empty query thus reads "||0|0|0|0|0|200|0|0|": no dates, five zero ids, a limit of 200. Changing
// the order here breaks the expected texts below.
std::string filter_text(const ReportFilter& f) {
    return f.from + "|" + f.to + "|" + std::to_string(f.item_id) + "|" + std::to_string(f.warehouse_id) + "|" +
           std::to_string(f.customer_id) + "|" + std::to_string(f.supplier_id) + "|" +
           std::to_string(f.salesperson_id) + "|" + std::to_string(f.limit) + "|" + std::to_string(f.offset) + "|" +
           std::to_string(f.flow) + "|" + f.biz_category;
}

} // namespace

// A number must be read to its last character, so 12abc and 1.5 are refused while +12 passes. Ids
// have 64 bits, limit and offset 32: a limit of 2147483647 is kept and 3000000000 refused. A
// negative offset becomes 0, but a limit of 0 or -1 is kept as it is, since bounding it is left to
// page_filter.
TEST(ReportFilterTest, ReadsTheQueryOrRefusesTheParameter) {
    struct Case {
        std::string query;
        std::string filter;  // filter_text, or the name a refusal gives
        bool refused = false;
    } cases[] = {
        {"", "||0|0|0|0|0|200|0|0|"},
        {"from=2025-01-01&to=2025-01-31", "2025-01-01|2025-01-31|0|0|0|0|0|200|0|0|"},
        {"from=2025,1&to=", "2025,1||0|0|0|0|0|200|0|0|"},  // dates are passed on as typed
        {"item_id=12&warehouse_id=-3&customer_id=7&supplier_id=8&salesperson_id=9",
         "||12|-3|7|8|9|200|0|0|"},
        {"item_id=3&item_id=4", "||3|0|0|0|0|200|0|0|"},  // the first value wins
        {"item_id=&limit=&offset=", "||0|0|0|0|0|200|0|0|"},  // empty counts as absent
        {"item_id", "||0|0|0|0|0|200|0|0|"},                 // so does a bare name
        {"limit=0&offset=-5", "||0|0|0|0|0|0|0|0|"},
        {"limit=-1", "||0|0|0|0|0|-1|0|0|"},
        {"limit=2147483647&offset=2147483647", "||0|0|0|0|0|2147483647|2147483647|0|"},
        {"item_id=+12", "||12|0|0|0|0|200|0|0|"},
        {"item_id=9223372036854775807", "||9223372036854775807|0|0|0|0|200|0|0|"},
        {"flow=in&biz_category=GIFT", "||0|0|0|0|0|200|0|0|"},  // left to the routes that use them
        {"item_id=12abc", "item_id", true},
        {"item_id=abc", "item_id", true},
        {"item_id=1.5", "item_id", true},
        {"warehouse_id=9223372036854775808", "warehouse_id", true},
        {"customer_id=-", "customer_id", true},
        {"supplier_id=0x10", "supplier_id", true},
        {"salesperson_id=1%20", "salesperson_id", true},
        {"limit=3000000000", "limit", true},
        {"offset=-2147483649", "offset", true},
    };
    // For a refused row the filter column holds the parameter's name, which must close the
    // message, so the caller learns which value to correct.
    for (const Case& c : cases) {
        const httplib::Request req = query(c.query);
        if (!c.refused) {
            EXPECT_EQ(filter_text(parse_filter(req)), c.filter) << c.query;
            continue;
        }
        try {
            parse_filter(req);
            // Reached only when nothing was thrown. Without it a bad value that is quietly
            // accepted would pass the test, as the checks in the handler would never run.
            ADD_FAILURE() << c.query << " was read";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "INVALID_INPUT") << c.query;
            EXPECT_EQ(std::string(e.what()), "参数格式不正确: " + c.filter) << c.query;
        }
    }
}

// A page keeps a limit from 1 to 5000; anything outside that range, 0 and negatives included,
// becomes 5000. An export sets limit and offset to 0 whatever was asked, so a download started
// from page two still holds all rows.
TEST(ReportFilterTest, PagesAreBoundedExportsComplete) {
    struct Case {
        int32_t limit, page_limit;
    } cases[] = {{200, 200}, {1, 1}, {5000, 5000}, {5001, 5000}, {0, 5000}, {-1, 5000}, {INT_MAX, 5000}};
    for (const Case& c : cases) {
        ReportFilter f;
        f.limit = c.limit;
        f.offset = 40;
        EXPECT_EQ(page_filter(f).limit, c.page_limit) << c.limit;
        // Bounding the limit must not move the page: the offset of 40 comes through unchanged for
        // each limit in the table.
        EXPECT_EQ(page_filter(f).offset, 40);
        EXPECT_EQ(export_filter(f).limit, 0);
        EXPECT_EQ(export_filter(f).offset, 0);
    }
}

// One filter is changed step by step through the four states of a period: open at both ends, open
// start, closed, open end. The steps depend on each other, so a new one in between must leave from
// and to as the next one expects.
TEST(ReportTexts, PeriodsDimensionsMoneyAndCostBasis) {
    ReportFilter f;
    EXPECT_EQ(period_label(f), "全部期间");
    f.to = "2025-01-31";
    EXPECT_EQ(period_label(f), "起始不限 至 2025-01-31");
    f.from = "2025-01-01";
    EXPECT_EQ(period_label(f), "2025-01-01 至 2025-01-31");
    f.to.clear();
    EXPECT_EQ(period_label(f), "2025-01-01 至 截止不限");

    // Only id 0 stands for all. A negative id is not treated as absent but printed, so a report
    // that matched nothing still shows what was asked for.
    EXPECT_EQ(dimension_label(0, "商品"), "商品 全部");
    EXPECT_EQ(dimension_label(3, "仓库"), "仓库 ID 3");
    EXPECT_EQ(dimension_label(-2, "仓库"), "仓库 ID -2");

    // The amounts between -1 and 0 yuan check the sign: -5 / 100 is 0 in whole numbers, so the
    // minus of "-0.05" can't come from the yuan part. INT64_MIN has no positive counterpart in 64
    // bits, so a conversion that simply negates the amount would overflow on it.
    struct Money {
        int64_t cents;
        const char* text;
    } money[] = {{123456, "1234.56"}, {5, "0.05"}, {0, "0.00"}, {-5, "-0.05"}, {-1, "-0.01"}, {-100, "-1.00"},
                 {250000000, "2500000.00"}, {INT64_MIN, "-92233720368547758.08"}};
    for (const Money& m : money) EXPECT_EQ(export_yuan(m.cents), m.text) << m.cents;

    // The comparison with "NET" is exact: the lower-case "net" falls to the tax-inclusive text.
    // The time of the switch is added in brackets only when there is one.
    struct Basis {
        const char* basis;
        const char* changed_at;
        const char* text;
    } bases[] = {{"NET", "", "不含税净额"},
                 {"INCLUSIVE", "", "含税价"},
                 {"net", "", "含税价"},
                 {"INCLUSIVE", "2025-03-01 09:30:00", "含税价（切换于 2025-03-01 09:30:00）"},
                 {"NET", "2025-03-01 09:30:00", "不含税净额（切换于 2025-03-01 09:30:00）"}};
    for (const Basis& b : bases) {
        SystemSettings s;
        s.cost_basis = b.basis;
        s.cost_basis_changed_at = b.changed_at;
        EXPECT_EQ(cost_basis_label(s), b.text) << b.basis << b.changed_at;
    }
    // The stamp used in file names is today's date without its dashes, as 2025-01-31 gives
    // 20250131.
    const std::string stamp = date_stamp();
    ASSERT_EQ(stamp.size(), 8u);
    std::string today = today_text();
    today.erase(std::remove(today.begin(), today.end(), '-'), today.end());
    EXPECT_EQ(stamp, today);
}

// A reversal is either the bare code REVERSE or a code ending in _REVERSE with something before
// it. The front part is labelled on its own and 回冲 added: X_REVERSE gives X回冲, as X has no label
// and stands for itself. The date of the original document follows only for reversals that have
// one; PUR_IN with a date shows none.
TEST(ReportTexts, LedgerBusinessLabels) {
    struct Case {
        const char* biz_type;
        const char* doc_date;
        const char* label;
        bool reverse;
    } cases[] = {
        {"PUR_IN", "2024-05-03", "采购入库", false},
        {"SAL_OUT", "2024-05-03", "销售出库", false},
        {"STK_TRF", "", "调拨出库", false},
        {"STK_TRF_IN", "", "调拨入库", false},
        {"STK_CNT", "", "盘点调整", false},
        {"CST_ADJ", "", "成本调整", false},
        {"ODD_CODE", "2024-05-03", "ODD_CODE", false},
        {"REVERSE", "2024-05-03", "反审核回冲（原单 2024-05-03）", true},
        {"REVERSE", "", "反审核回冲", true},
        {"STK_CNT_IN_REVERSE", "2024-05-03", "盘盈回冲（原单 2024-05-03）", true},
        {"SAL_OUT_REVERSE", "2024-05-03", "销售出库回冲（原单 2024-05-03）", true},
        {"STK_TRF_IN_REVERSE", "", "调拨入库回冲", true},
        {"REVERSE_REVERSE", "", "反审核回冲回冲", true},
        {"X_REVERSE", "", "X回冲", true},
        {"_REVERSE", "2024-05-03", "_REVERSE", false},  // eight characters: no reversal
        {"reverse", "", "reverse", false},
    };
    for (const Case& c : cases) {
        LedgerDetailRow row;
        row.biz_type = c.biz_type;
        row.doc_date = c.doc_date;
        EXPECT_EQ(ledger_biz_label(row), c.label) << c.biz_type;
        EXPECT_EQ(is_reverse(row), c.reverse) << c.biz_type;
    }
    // An empty category stays empty, while an empty payment method is spelled out as 未记录. A method
    // code without a label is printed as the code.
    EXPECT_EQ(biz_category_label("GIFT"), "赠品");
    EXPECT_EQ(biz_category_label(""), "");
    EXPECT_EQ(method_label(""), "未记录");
    EXPECT_EQ(method_label("ALIPAY"), "支付宝");
    EXPECT_EQ(method_label("CARD"), "CARD");
}

// The fast writer gives exactly the text of the JSON library's writer.
TEST(ReportJson, SameTextAsTheJsonWriter) {
    // The later values are broken UTF-8 of different kinds: a stray byte, a character cut after
    // two of its three bytes, an overlong form, a surrogate half and a code point above U+10FFFF.
    // The last one is valid and takes four bytes.
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "苹果 A001",
                                            "quote \" backslash \\ slash /",
                                            std::string("nul \0 and \x01\x1f\x7f", 16),
                                            "\b\f\n\r\t",
                                            "bad \xFF byte",
                                            "cut \xE8\x8B",
                                            "overlong \xC0\xAF",
                                            "surrogate \xED\xA0\x80",
                                            "beyond \xF4\x90\x80\x80",
                                            "emoji \xF0\x9F\x8D\x8E"};
    // The expected text comes from json_text and is not written out here, so whatever that does
    // with a bad byte, the fast writer has to do as well.
    for (const std::string& t : texts) {
        std::string ours;
        append_json_string(ours, t);
        EXPECT_EQ(ours, json_text(nlohmann::json(t))) << t;
        // After text already written, a bad byte late in the value included.
        std::string after = "[1,";
        // The newline and quote in front force escaping before the value begins, and the "[1,"
        // already in the buffer must survive untouched.
        append_json_string(after, "\n\"" + t);
        EXPECT_EQ(after, "[1," + json_text(nlohmann::json("\n\"" + t))) << t;
    }
    // The writer puts keys out in the order of the calls, while the library's object sorts them by
    // name. The keys therefore run from a to h; any other order would make the texts differ
    // although the data is equal.
    JsonText out;
    out.begin_array();
    out.begin_object().number("a", -1).string("b", "x").boolean("c", true).null("d");
    out.key("e").begin_object().number("f", INT64_MIN).end_object();
    out.key("g").begin_array().end_array();
    // This value is JSON text already and goes in as it stands, without quotes or escapes; the
    // tree below holds it as a real object.
    out.key("h").value(R"({"i":[1,"j"]})");
    out.end_object();
    out.begin_object().end_object();
    out.end_array();
    // The empty array and the empty object are named outright, because empty braces would not tell
    // the library which of the two is meant.
    const nlohmann::json tree = nlohmann::json::array(
        {{{"a", -1}, {"b", "x"}, {"c", true}, {"d", nullptr}, {"e", {{"f", INT64_MIN}}}, {"g", nlohmann::json::array()},
          {"h", {{"i", {1, "j"}}}}},
         nlohmann::json::object()});
    EXPECT_EQ(out.text(), json_text(tree));
}

// Every report file starts with the same five rows; the filter text is what
// the request typed, so it is guarded like any free text.
TEST(ReportDownload, PreambleRows) {
    // The stream's sink appends to this string by reference, so it is declared first and outlives
    // the stream. Returning true tells the stream to go on.
    std::string csv;
    TableStream out(TableFormat::csv, "", [&csv](std::string_view b) {
        csv.append(b);
        return true;
    });
    write_preamble(out, "库存余额表", "=2025,01");
    out.finish();
    // Two protections apply in turn to =2025,01: an apostrophe in front keeps a spreadsheet from
    // reading it as a formula, then the comma makes the field need quotes, giving "'=2025,01".
    const std::string head = std::string(kCsvBom) + "报表,库存余额表\r\n筛选条件,\"'=2025,01\"\r\n导出时间,";
    ASSERT_EQ(csv.substr(0, head.size()), head);
    const std::string tail = "\r\n金额说明," + std::string(kAmountNote) + "\r\n\r\n";
    // The export time can't be foreseen, so only the text around it is compared. This check also
    // keeps the subtraction in the next substr from going below zero.
    ASSERT_GT(csv.size(), head.size() + tail.size());
    EXPECT_EQ(csv.substr(csv.size() - tail.size()), tail);
    EXPECT_EQ(csv.size(), head.size() + 19 + tail.size());  // the time: YYYY-MM-DD HH:MM:SS
}

// The limit is inclusive and counts for XLSX alone: 1048576 rows pass, one more is refused, and a
// CSV of five million is accepted.
TEST(ReportDownload, XlsxSheetLimit) {
    EXPECT_NO_THROW(check_xlsx_rows(TableFormat::xlsx, 1048576));
    EXPECT_NO_THROW(check_xlsx_rows(TableFormat::csv, 5000000));
    try {
        check_xlsx_rows(TableFormat::xlsx, 1048577);
        ADD_FAILURE() << "an XLSX of 1048577 rows was allowed";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "EXPORT_TOO_LARGE");
        EXPECT_EQ(std::string(e.what()), kXlsxTooLargeMessage);
        EXPECT_EQ(status_for_code(e.code()), 400);
    }
}

// Statement and fund ledger lines in words: the kind label puts 撤销 last,
// the summary first; the note every reversal is stored with is not repeated.
TEST(ReportTexts, StatementAndFundLedgerWords) {
    // Builds a settlement line; the reversal flag, the original's number and the note are set
    // separately so the cases can combine them freely.
    auto settle = [](bool reverse, const std::string& no, const std::string& note) {
        StatementLine l;
        l.kind = "SETTLE";
        l.is_reverse = reverse;
        l.reverses_no = no;
        l.note = note;
        return l;
    };
    StatementLine doc;
    doc.kind = "DOC";
    // Direction 1 is money received, -1 money paid. The flag decides what a reversal is, not the
    // note: 撤销押金 on an ordinary payment is simply its summary. On a reversal, a note equal to 撤销,
    // a blank and the original's number is dropped, and any other follows after the semicolon. In
    // the last case the number is empty, so both the brackets and the note 撤销 with its blank go.
    struct Case {
        int32_t direction;
        StatementLine line;
        std::string kind, summary;
    } cases[] = {
        {1, settle(false, "", ""), "收款", "收款"},
        {-1, settle(false, "", "撤销押金"), "付款", "撤销押金"},
        {1, settle(true, "SK001", "撤销 SK001"), "收款撤销", "撤销收款（原单 SK001）"},
        {-1, settle(true, "FK002", "对方退回"), "付款撤销", "撤销付款（原单 FK002）；对方退回"},
        {1, settle(true, "", "撤销 "), "收款撤销", "撤销收款"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statement_kind_label(c.direction, c.line), c.kind) << c.summary;
        EXPECT_EQ(statement_summary(c.direction, c.line), c.summary);
    }
    // Documents are named by their type, an unknown type by its code, and their kind is 单据.
    for (const auto& [type, words] : std::vector<std::pair<std::string, std::string>>{
             {"SAL_OUT", "销售出库"}, {"SAL_RET", "销售退货"}, {"PUR_IN", "采购入库"}, {"OPENING_AR", "期初应收"},
             {"OPENING_AP", "期初应付"}, {"UNKNOWN", "UNKNOWN"}}) {
        doc.doc_type = type;
        EXPECT_EQ(statement_summary(1, doc), words);
        EXPECT_EQ(statement_kind_label(-1, doc), "单据");
    }
    // The same row is changed from step to step. Here 撤销 comes before the direction, the reverse
    // of the statement's kind label, and a non-zero reverses_id marks the reversal; the note 撤销押金
    // alone leaves it a plain payment.
    FundLedgerRow f;
    f.opening = true;
    EXPECT_EQ(fund_ledger_type_text(f), "期初");
    f.opening = false;
    f.direction = -1;
    f.note = "撤销押金";
    EXPECT_EQ(fund_ledger_type_text(f), "付款");
    f.reverses_id = 7;
    EXPECT_EQ(fund_ledger_type_text(f), "撤销付款");
    f.direction = 1;
    EXPECT_EQ(fund_ledger_type_text(f), "撤销收款");
}
