// Business dates through the real server: what a user types for a document,
// an order, a conversion or a settlement is a real calendar date from
// 2000-01-01 to 2099-12-31; a date the server takes from its clock is not
// held to it, filters take any date, and a document stored with a date
// outside it stays readable and reversible.
#include <gtest/gtest.h>

#include "core/db.h"
#include "doc_api_fixture.h"

namespace mirvel::test {
namespace {

const std::string kRange = "超出允许范围（2000-01-01 至 2099-12-31）";

struct DateCase {
    const char* date;
    bool taken;
    const char* message;  // when refused: the message after the field's label
};

const DateCase kDates[] = {
    {"0001-12-01", false, "超出允许范围（2000-01-01 至 2099-12-31）"},
    {"1999-12-31", false, "超出允许范围（2000-01-01 至 2099-12-31）"},
    {"2000-01-01", true, ""},
    {"2000-02-29", true, ""},
    {"2000-02-30", false, "格式应为 YYYY-MM-DD"},
    {"2026-13-01", false, "格式应为 YYYY-MM-DD"},
    {"2099-12-31", true, ""},
    {"2100-01-01", false, "超出允许范围（2000-01-01 至 2099-12-31）"},
    {"9999-12-31", false, "超出允许范围（2000-01-01 至 2099-12-31）"},
};

class BusinessDates : public DocApi {
protected:
    void SetUp() override {
        DocApi::SetUp();
        post("PUR_IN", json::array({line(apple, "1000", 100)}), supplier);
    }

    // Each date on the request `make` builds: taken (200) or refused with
    // 400 "INVALID_INPUT" "<label><message>", leaving the tables as they were.
    template <typename Make>
    void expect_dates(const std::string& label, Make make) {
        for (const DateCase& c : kDates) {
            const std::string before = state();
            const HttpResult r = make(c.date);
            if (c.taken) {
                EXPECT_EQ(r.status, 200) << label << " " << c.date << ": " << r.body;
                continue;
            }
            expect_refusal(r, {400, "INVALID_INPUT", label + c.message}, label + " " + c.date);
            EXPECT_EQ(state(), before) << label << " " << c.date;
        }
    }
};

TEST_F(BusinessDates, DocumentsOrdersAndDrafts) {
    expect_dates("单据日期", [&](const char* date) {
        json b = body("SAL_OUT", json::array({line(apple, "1", 200)}), customer);
        b["doc_date"] = date;
        return admin().post("/api/documents", b);
    });
    expect_dates("单据日期", [&](const char* date) {
        json b = body("SAL_ORDER", json::array({line(apple, "1", 200)}), customer);
        b["doc_date"] = date;
        return admin().post("/api/documents", b);
    });
    expect_dates("单据日期", [&](const char* date) {
        json b = body("PUR_IN", json::array({line(apple, "1", 100)}), supplier);
        b["doc_date"] = date;
        b["save_as_draft"] = true;
        return admin().post("/api/documents", b);
    });
    const int64_t kept = draft("PUR_IN", json::array({line(apple, "1", 100)}), supplier);
    expect_dates("单据日期", [&](const char* date) {
        json b = body("PUR_IN", json::array({line(apple, "1", 100)}), supplier);
        b["doc_date"] = date;
        b["version"] = version_of(kept);
        return admin().put("/api/documents/" + std::to_string(kept), b);
    });

    // Without a date the server's own today is taken.
    json b = body("SAL_OUT", json::array({line(apple, "1", 200)}), customer);
    b.erase("doc_date");
    const int64_t today = create(b);
    EXPECT_EQ(detail(today).at("doc_date"), today_text());
}

TEST_F(BusinessDates, Conversions) {
    const int64_t order = create(body("SAL_ORDER", json::array({line(apple, "100", 200)}), customer));
    const int64_t order_line = detail(order).at("lines")[0].at("id").get<int64_t>();
    expect_dates("单据日期", [&](const char* date) {
        return admin().post("/api/documents/" + std::to_string(order) + "/convert",
                            json{{"doc_date", date}, {"lines", json::array({json{{"order_line_id", order_line},
                                                                                  {"qty", "1"}}})}});
    });
}

TEST_F(BusinessDates, Settlements) {
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "1", 200)}), customer);
    ASSERT_NE(sale, 0);
    const int64_t cash = scalar("SELECT MIN(id) FROM fund_account WHERE is_deleted = 0;");
    int n = 0;
    expect_dates("收付款日期", [&](const char* date) {
        return admin().post("/api/settlements", json{{"direction", 1},
                                                     {"partner_key", "C:" + std::to_string(customer)},
                                                     {"amount_cents", 1},
                                                     {"account_id", cash},
                                                     {"method", "CASH"},
                                                     {"settled_on", date},
                                                     {"request_id", "date-" + std::to_string(++n)},
                                                     {"allocations", json::array()}});
    });
}

// Documents stored with dates from before the bounds: read, listed, reversed;
// a draft is approved only once it has a date within them.
TEST_F(BusinessDates, StoredDatesOutsideTheBounds) {
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "2", 200)}), customer);
    const int64_t old_draft = draft("SAL_OUT", json::array({line(apple, "1", 200)}), customer);
    exec("UPDATE doc_header SET doc_date = '0001-12-01' WHERE id IN (" + std::to_string(sale) + ", " +
         std::to_string(old_draft) + ");");

    EXPECT_EQ(detail(sale).at("doc_date"), "0001-12-01");
    const HttpResult listed = admin().get("/api/documents?date_from=0001-01-01&date_to=0001-12-31");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const HttpResult report = admin().get("/api/reports/goods-flow?date_from=0001-01-01&date_to=9999-12-31");
    EXPECT_EQ(report.status, 200) << report.body;
    EXPECT_EQ(reverse(sale, version_of(sale)).status, 200);
    EXPECT_EQ(detail(sale).at("status"), "VOIDED");

    expect_refusal(approve(old_draft, version_of(old_draft)), {400, "INVALID_INPUT", "单据日期" + kRange},
                   "approve a draft of 0001-12-01");
    EXPECT_EQ(detail(old_draft).at("status"), "DRAFT");
    json b = body("SAL_OUT", json::array({line(apple, "1", 200)}), customer);
    b["version"] = version_of(old_draft);
    ASSERT_EQ(admin().put("/api/documents/" + std::to_string(old_draft), b).status, 200);
    EXPECT_EQ(approve(old_draft, version_of(old_draft)).status, 200);
}

} // namespace
} // namespace mirvel::test
