// Paged forms of the long lists: the receivables and payables, the
// settlements, the stock balances and the items. Walking the pages gives the
// unpaged answer, in the same order; a limit of 0 is no limit; bad window
// values are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_api_fixture.h"

namespace mirvel {
namespace {

using test::DocApi;
using test::HttpResult;
using test::json;

// Fills the lists with rows that share dates and partners, so an unstable order among equal rows
// can show up as pages that do not join.
class PagingApi : public DocApi {
protected:
    void SetUp() override {
        DocApi::SetUp();
        // Items, balances in two warehouses, receivables and payables on a
        // few dates, one voided.
        std::vector<int64_t> items{apple, rice};
        // Codes B100 to B108 give the filter q=B10 in lists() nine items to match.
        for (int i = 0; i < 9; ++i) items.push_back(add_item("B" + std::to_string(100 + i), "商品" + std::to_string(i)));
        for (size_t i = 0; i < items.size(); ++i) {
            // Eleven receipts of 10 units each, odd i into warehouse 1 and even i into wh2, with
            // dates cycling through 1, 2 and 3 March.
            json b = body("PUR_IN", json::array({line(items[i], "10", 100 + static_cast<int64_t>(i))}), supplier,
                          i % 2 ? 1 : wh2);
            b["doc_date"] = "2026-03-0" + std::to_string(1 + i % 3);
            create(b);
        }
        for (int i = 0; i < 6; ++i) {
            // The warehouse follows the same odd and even rule as the receipts, so each sale finds
            // the 10 units of its item there.
            json b = body("SAL_OUT", json::array({line(items[i], "1", 500)}), customer, i % 2 ? 1 : wh2);
            b["doc_date"] = "2026-03-0" + std::to_string(1 + i % 3);
            const int64_t id = create(b);
            // Gives the status=VOIDED filter a row to return; the tests demand at least one from
            // each list.
            if (i == 4) {
                EXPECT_EQ(reverse(id).status, 200);
            }
        }
        // Receipts and payments on a few dates (two on one date), one reversed.
        for (int i = 0; i < 5; ++i) {
            // Even i are receipts from the customer, odd i payments to the supplier; direction and
            // the C: or S: prefix must change together. Receipt 0 and payment 3 share 1 March,
            // payment 1 and receipt 4 share 2 March.
            const json s = {{"direction", i % 2 ? -1 : 1},
                            {"partner_key", (i % 2 ? "S:" : "C:") + std::to_string(i % 2 ? supplier : customer)},
                            {"amount_cents", 100 + i},
                            {"account_id", 1},
                            {"method", "CASH"},
                            {"settled_on", "2026-03-0" + std::to_string(1 + i % 3)}};
            const HttpResult r = admin().post("/api/settlements", s);
            ASSERT_EQ(r.status, 200) << r.body;
            if (i == 2) {
                ASSERT_EQ(admin().post("/api/settlements/" + r.json().at("id").dump() + "/reverse").status, 200);
            }
        }
    }

    // Each paged list, unfiltered and filtered, as "<path>?" or "<path>?<filter>&".
    std::vector<std::string> lists() const {
        // The closing ? or & lets a test append limit and offset directly; dropping that last
        // character gives the unpaged request.
        return {"/api/ar-ap?",
                "/api/ar-ap?direction=AR&",
                "/api/ar-ap?status=VOIDED&",
                "/api/ar-ap?partner_key=C:" + std::to_string(customer) + "&",
                "/api/settlements?",
                "/api/settlements?direction=1&",
                "/api/settlements?partner_key=C:" + std::to_string(customer) + "&",
                "/api/stock/balances?",
                "/api/items?",
                "/api/items?q=B10&"};
    }

    // A failed request is recorded as a test failure and read as an empty list, so the loop goes
    // on to the remaining checks.
    json get_list(const std::string& path) {
        const HttpResult r = admin().get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? r.json() : json::array();
    }
};

TEST_F(PagingApi, PagesJoinIntoTheUnpagedList) {
    for (const std::string& base : lists()) {
        const json whole = get_list(base.substr(0, base.size() - 1));
        ASSERT_TRUE(whole.is_array()) << base;
        // An empty list would prove nothing about joining, and the erase and whole[0] below need a
        // first row.
        ASSERT_GE(whole.size(), 1u) << base;
        for (int size : {1, 2, 3, 7, 100}) {
            json joined = json::array();
            // Goes past the end on purpose: with 11 rows and size 1 the offsets reach 12, and the
            // pages at 11 and 12 must be empty or the joined list grows too long.
            for (size_t offset = 0; offset < whole.size() + 2; offset += static_cast<size_t>(size)) {
                const json page = get_list(base + "limit=" + std::to_string(size) + "&offset=" + std::to_string(offset));
                EXPECT_LE(page.size(), static_cast<size_t>(size)) << base;
                for (const json& row : page) joined.push_back(row);
            }
            // One comparison catches lost, repeated and reordered rows, so rows with equal dates
            // need the same order in every request.
            EXPECT_EQ(joined, whole) << base << " pages of " << size;
        }
        // Offset alone skips, limit alone cuts.
        json tail = whole;
        tail.erase(tail.begin());
        EXPECT_EQ(get_list(base + "offset=1"), tail) << base;
        EXPECT_EQ(get_list(base + "limit=1"), json::array({whole[0]})) << base;
        EXPECT_EQ(get_list(base + "offset=1000000"), json::array()) << base;
        // An empty value counts as not given, not as a malformed number.
        EXPECT_EQ(get_list(base + "limit=&offset="), whole) << base;
    }
}

// A limit of 0 answers what no limit answers, the offset still skipping; any
// other limit still cuts, and what is no whole number is still refused.
TEST_F(PagingApi, ALimitOfZeroIsNoLimit) {
    for (const std::string& base : lists()) {
        SCOPED_TRACE(base);
        const json whole = get_list(base.substr(0, base.size() - 1));
        ASSERT_GE(whole.size(), 1u);
        // Cuts the expected window out of the unpaged list: from(1, 2) gives the second and third
        // rows, fewer if the list ends sooner, none if first lies past the end. Comparing i -
        // first with count avoids a sum that could overflow.
        const auto from = [&whole](size_t first, size_t count) {
            json rows = json::array();
            for (size_t i = first; i < whole.size() && i - first < count; ++i) rows.push_back(whole[i]);
            return rows;
        };
        // Leading zeros are accepted, so 01 cuts to one row. A sign, a decimal point or a space
        // (%20) is refused even where the value would be zero.
        const struct {
            const char* query;
            json rows;  // null: refused
        } cases[] = {
            {"limit=0", whole},
            {"limit=000", whole},
            {"limit=0&offset=0", whole},
            {"limit=0&offset=", whole},
            {"limit=0&offset=1", from(1, whole.size())},
            {"offset=2&limit=0", from(2, whole.size())},
            {"limit=0&offset=1000000", json::array()},
            {"limit=1", from(0, 1)},
            {"limit=2&offset=1", from(1, 2)},
            {"limit=01&offset=2", from(2, 1)},
            {"limit=-0", nullptr},
            {"limit=0.0", nullptr},
            {"limit=%200", nullptr},
            {"limit=0&offset=-1", nullptr},
        };
        for (const auto& c : cases) {
            const HttpResult r = admin().get(base + c.query);
            if (c.rows.is_null()) {
                // Expects offset to be named whenever the query mentions it, so a refused case may
                // contain offset only when that is the bad value.
                const std::string parameter = std::string(c.query).find("offset") != std::string::npos ? "offset" : "limit";
                test::expect_refusal(r, {400, "INVALID_INPUT", "参数格式不正确: " + parameter}, base + c.query);
                continue;
            }
            ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
            EXPECT_EQ(r.json(), c.rows) << c.query;
        }
    }
}

TEST_F(PagingApi, BadWindowValuesAreRefused) {
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit number, and must be refused
    // rather than wrap to a negative offset.
    struct Case {
        std::string query;
        std::string parameter;
    } cases[] = {
        {"limit=-1", "limit"},   {"limit=abc", "limit"},  {"limit=1.5", "limit"},
        {"limit=%201", "limit"}, {"offset=-3", "offset"}, {"offset=9223372036854775808", "offset"},
    };
    for (const char* path : {"/api/ar-ap?", "/api/settlements?", "/api/stock/balances?", "/api/items?"}) {
        for (const Case& c : cases) {
            const HttpResult r = admin().get(path + c.query);
            test::expect_refusal(r, {400, "INVALID_INPUT", "参数格式不正确: " + c.parameter}, path + c.query);
        }
    }
}

} // namespace
} // namespace mirvel
