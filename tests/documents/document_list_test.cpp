// The document list's keyword search and kept totals against a brute-force
// reading of doc_header, after a history that saves, edits, approves,
// deletes and reverses documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "documents/document_list.h"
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

    // `narrowed_limit` 0: every keyword is checked on every document of the
    // kind, as one whose sequences leave many candidates.
    std::vector<int64_t> search(const std::string& keyword, int64_t narrowed_limit = kNarrowedCandidates) {
        DocListQuery q;
        q.doc_type = "SAL_OUT";
        q.keyword = keyword;
        q.page_size = 100;
        DocListPage page;
        db().read([&](sqlite3* c) { page = doc_list_page(c, q, narrowed_limit); });
        std::vector<int64_t> ids;
        for (const DocSummary& r : page.rows) ids.push_back(r.id);
        EXPECT_EQ(page.total_count, static_cast<int64_t>(ids.size())) << keyword;
        return ids;
    }

    // The plans of the list's statements for `q`, each with its details joined.
    std::vector<std::string> plans_of(const DocListQuery& q, int64_t narrowed_limit) {
        std::vector<std::string> plans;
        db().read([&](sqlite3* c) {
            const DocListStatements st = doc_list_statements(c, q, narrowed_limit);
            for (const std::string& sql : {st.count_sql, st.ids_sql, st.scan_sql}) {
                if (sql.empty()) continue;
                Stmt s(c, "EXPLAIN QUERY PLAN " + sql);
                std::string plan;
                while (s.step()) plan += s.text(3) + "; ";
                plans.push_back(plan);
            }
        });
        return plans;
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
    for (const int64_t narrowed_limit : {kNarrowedCandidates, int64_t{0}}) {
        for (const char* k : keywords) {
            EXPECT_EQ(search(k, narrowed_limit), brute_force(k)) << k << " narrowed up to " << narrowed_limit;
        }
    }
    // A later page of a keyword's matches holds the next ones, newest first.
    for (const int64_t narrowed_limit : {kNarrowedCandidates, int64_t{0}}) {
        for (const char* k : {"XSCK", "a"}) {
            const std::vector<int64_t> all = brute_force(k);
            ASSERT_GE(all.size(), 4u) << k;
            DocListQuery q;
            q.doc_type = "SAL_OUT";
            q.keyword = k;
            q.page = 2;
            q.page_size = 2;
            DocListPage page;
            db().read([&](sqlite3* c) { page = doc_list_page(c, q, narrowed_limit); });
            std::vector<int64_t> ids;
            for (const DocSummary& r : page.rows) ids.push_back(r.id);
            EXPECT_EQ(ids, std::vector<int64_t>(all.begin() + 2, all.begin() + 4)) << k << " " << narrowed_limit;
            EXPECT_EQ(page.total_count, static_cast<int64_t>(all.size())) << k;
        }
    }
    // The edited draft's old remark is no longer found, its new one is.
    EXPECT_TRUE(search("草稿\\备注").empty());
    EXPECT_EQ(search("改过的备注"), std::vector<int64_t>{ids_[5]});
}

// A keyword with few candidates reads them by id; any other keyword is one
// pass over the index of the texts, reading no rows; no keyword walks the
// kind's index newest first for the page.
TEST_F(DocumentListTest, PlansReadTheCandidatesOrTheTextIndex) {
    build_history();
    struct Case {
        const char* keyword;
        int64_t narrowed_limit;
        std::vector<const char*> plans;  // each statement's plan holds its text
    };
    const Case cases[] = {
        {"XSCK", kNarrowedCandidates, {"INTEGER PRIMARY KEY", "INTEGER PRIMARY KEY"}},
        {"XSCK", 0, {"COVERING INDEX idx_doc_header_type_texts"}},
        {"a", kNarrowedCandidates, {"COVERING INDEX idx_doc_header_type_texts"}},
        {"", kNarrowedCandidates, {"COVERING INDEX", "idx_doc_header_type_id_status_amount"}},
    };
    for (const Case& c : cases) {
        DocListQuery q;
        q.doc_type = "SAL_OUT";
        q.keyword = c.keyword;
        const std::vector<std::string> plans = plans_of(q, c.narrowed_limit);
        ASSERT_EQ(plans.size(), c.plans.size()) << c.keyword;
        for (size_t i = 0; i < plans.size(); ++i) {
            EXPECT_NE(plans[i].find(c.plans[i]), std::string::npos) << c.keyword << ": " << plans[i];
            EXPECT_EQ(plans[i].find("SCAN h"), std::string::npos) << c.keyword << ": " << plans[i];
        }
    }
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
