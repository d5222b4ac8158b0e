// The document list's keyword search and kept totals against a brute-force
// reading of doc_header, after a history that saves, edits, approves,
// deletes and reverses documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace mirvel {
namespace {

using test::EngineTest;
using test::U;
using test::line;

class DocumentListTest : public EngineTest {
protected:
    // A history touching every writer of doc_header.
    void build_history() {
        receive(apple, 500 * U, 100);
        const int64_t sales_rep = add_employee("E01", "Zhang San");
        const char* remarks[] = {"加急 50%折扣", "ABC-def", "abcdef", "a\"b\"c", "100_箱", "草稿\\备注", "", "x"};
        for (int i = 0; i < 8; ++i) {
            DocInput in = doc("SAL_OUT", {line(apple, (1 + i) * U, 100 + i)}, i % 2 ? customer : customer2);
            in.remark = remarks[i];
            if (i % 3 == 0) in.salesperson_id = sales_rep;
            if (i < 5) {
                ids_.push_back(engine().save_and_approve(in, false).id);
            } else {
                ids_.push_back(engine().save_draft(in).id);
            }
        }
        // An edited draft: its texts change, the old ones must not be found.
        DocInput edited = doc("SAL_OUT", {line(apple, 2 * U, 150)}, customer);
        edited.remark = "改过的备注 XYZ";
        engine().update_draft(ids_[5], edited);
        // A deleted draft disappears from search and totals.
        engine().delete_draft(ids_[6], -1);
        // An approved draft: status and salesperson written by the approval.
        engine().approve(ids_[7], false, -1);
        // A reversed one changes status only.
        engine().reverse(ids_[1], -1);
    }

    std::vector<int64_t> search(const std::string& keyword, const std::string& status = "") {
        DocListQuery q;
        q.doc_type = "SAL_OUT";
        q.keyword = keyword;
        q.status = status;
        q.page_size = 100;
        std::vector<int64_t> ids;
        for (const DocSummary& r : engine().list_page(q).rows) ids.push_back(r.id);
        return ids;
    }

    // What the list must answer: a plain scan with an exact, literal
    // "contains" (ASCII letters in any case) over the four texts.
    std::vector<int64_t> brute_force(const std::string& keyword) {
        auto lower = [](std::string s) {
            for (char& c : s) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return s;
        };
        std::vector<int64_t> ids;
        db().read([&](sqlite3* c) {
            Stmt s(c, "SELECT id, doc_no, customer, salesperson_name, remark FROM doc_header "
                      "WHERE doc_type = 'SAL_OUT' ORDER BY id DESC;");
            while (s.step()) {
                for (int col = 1; col <= 4; ++col) {
                    if (lower(s.text(col)).find(lower(keyword)) != std::string::npos) {
                        ids.push_back(s.i64(0));
                        break;
                    }
                }
            }
        });
        return ids;
    }

    std::vector<int64_t> ids_;
};

TEST_F(DocumentListTest, KeywordSearchEqualsAPlainScan) {
    build_history();
    const char* keywords[] = {
        "加急", "50%", "50%折", "abc", "ABC", "bcd", "c-d", "a\"b", "\"b\"", "_箱", "100_", "\\备",
        "草稿", "改过的", "XYZ", "xyz", "备注", "Zhang", "ng S", "华东商贸", "华东商贸分店", "XSCK", "-0003",
        "nothing", "zz", "a", "%", "_", "\\", "商贸分",
    };
    for (const char* k : keywords) {
        EXPECT_EQ(search(k), brute_force(k)) << k;
    }
    // The edited draft's old remark is no longer found, its new one is.
    EXPECT_TRUE(search("草稿\\备注").empty());
    EXPECT_EQ(search("改过的备注"), std::vector<int64_t>{ids_[5]});
}

TEST_F(DocumentListTest, KeptTotalsEqualTheDocuments) {
    build_history();
    for (const char* status : {"", "draft", "approved", "reversed"}) {
        DocListQuery kept;
        kept.doc_type = "SAL_OUT";
        kept.status = status;
        const DocListPage page = engine().list_page(kept);
        // The same filter counted row by row: an amount bound of 1 cent keeps
        // every document (all have amounts) and forces the count.
        DocListQuery counted = kept;
        counted.amount_min = 1;
        const DocListPage check = engine().list_page(counted);
        EXPECT_EQ(page.total_count, check.total_count) << status;
        EXPECT_EQ(page.total_amount_cents, check.total_amount_cents) << status;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT doc_type, status, COUNT(*) n, SUM(total_amount_cents) a "
                     "FROM doc_header GROUP BY doc_type, status) d "
                     "FULL JOIN doc_list_total t USING (doc_type, status) "
                     "WHERE COALESCE(d.n, 0) <> COALESCE(t.doc_count, 0) OR COALESCE(d.a, 0) <> COALESCE(t.amount_cents, 0);"),
              0);
}

} // namespace
} // namespace mirvel
