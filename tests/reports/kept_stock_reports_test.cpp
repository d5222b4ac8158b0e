// The inventory summary, the goods flow and the other-flow summary read whole
// months from the kept stock totals and the days at a period's edges from the
// ledger: their answers equal those of the queries that walk every row, kept
// here as the reference, over the history of stock_history.h, for periods
// that begin and end inside months on either side of their middle, span a
// year's end, cover no whole month, are open at one end, or are not dates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "documents/stock_history.h"
#include "reports/report_service.h"
#include "reports/stock_month_sums.h"
#include "support/db_query.h"

namespace mirvel::test {
namespace {

struct Period {
    const char* from;
    const char* to;
};

constexpr Period kPeriods[] = {
    {"", ""},
    {"2026-01-01", "2026-12-31"},
    {"2025-12-15", "2026-03-03"},
    {"2025-12-20", "2026-02-16"},
    {"2025-12-31", "2026-01-01"},
    {"2026-01-02", "2026-02-28"},
    {"2026-02-16", "2026-03-17"},
    {"2026-02-17", "2026-03-15"},
    {"2026-03-02", "2026-03-04"},
    {"2026-03-05", "2026-03-05"},
    {"2026-03-17", "2026-03-31"},
    {"2026-03-31", "2026-04-01"},
    {"2026-03-03", ""},
    {"2026-02-20", ""},
    {"", "2026-03-04"},
    {"", "2026-02-27"},
    {"2024-01-01", "2025-06-30"},
    {"2027-01-01", "2027-12-31"},
    {"2026-03-05", "2026-03-01"},  // ends before it starts
    {"2026-3-1", "2026-03-31"},    // not a date as the filter means one
};

class KeptStockReports : public StockHistoryApi {
protected:
    void SetUp() override {
        StockHistoryApi::SetUp();
        make_stock_history();
    }

    ReportService& reports() { return services().report; }

    std::vector<std::string> rows_of(const std::string& sql) { return query_rows(db(), sql); }

    // Each period alone and with the filters the reports take.
    std::vector<ReportFilter> filters() {
        std::vector<ReportFilter> out;
        for (const Period& p : kPeriods) {
            for (int scope = 0; scope < 4; ++scope) {
                ReportFilter f;
                f.from = p.from;
                f.to = p.to;
                if (scope == 1) f.warehouse_id = wh2;
                if (scope == 2) f.item_id = apple;
                if (scope == 3) {
                    f.warehouse_id = 1;
                    f.item_id = rice;
                    f.biz_category = "GIFT";
                }
                out.push_back(f);
            }
        }
        return out;
    }
    static std::string label(const ReportFilter& f) {
        return "from=" + f.from + " to=" + f.to + " item=" + std::to_string(f.item_id) +
               " warehouse=" + std::to_string(f.warehouse_id) + " category=" + f.biz_category;
    }

    // The conditions of the reference queries on ledger rows l, inlined.
    static std::string start_of(const ReportFilter& f) { return f.from.empty() ? "" : f.from + " 00:00:00"; }
    static std::string up_to(const ReportFilter& f) {
        return f.to.empty() ? "1" : "substr(l.biz_time, 1, 10) <= '" + f.to + "'";
    }
    static std::string scope(const ReportFilter& f) {
        std::string w;
        if (f.warehouse_id != 0) w += " AND l.warehouse_id = " + std::to_string(f.warehouse_id);
        if (f.item_id != 0) w += " AND l.item_id = " + std::to_string(f.item_id);
        return w;
    }
    // Sums of the rows of the period by sign, as the reports define them.
    static std::string period_sums(const ReportFilter& f) {
        const std::string in = "l.biz_time >= '" + start_of(f) + "' AND " + up_to(f);
        return "SUM(CASE WHEN " + in + " AND l.qty > 0 THEN l.qty ELSE 0 END) AS iq, SUM(CASE WHEN " + in +
               " AND l.qty < 0 THEN -l.qty ELSE 0 END) AS xq, SUM(CASE WHEN " + in +
               " AND l.qty > 0 THEN l.amount_cents ELSE 0 END) AS ia, SUM(CASE WHEN " + in +
               " AND l.qty < 0 THEN -l.amount_cents ELSE 0 END) AS xa, SUM(CASE WHEN " + in +
               " AND l.qty = 0 THEN l.amount_cents ELSE 0 END) AS aa";
    }
};

TEST_F(KeptStockReports, InventorySummaryEqualsTheRows) {
    size_t listed = 0;
    for (const ReportFilter& f : filters()) {
        std::vector<std::string> got;
        for (const InventorySummaryRow& r : reports().inventory_summary(f)) {
            got.push_back(std::to_string(r.item_id) + "|" + r.item_code + "|" + std::to_string(r.opening_qty) + "|" +
                          std::to_string(r.in_qty) + "|" + std::to_string(r.out_qty) + "|" +
                          std::to_string(r.closing_qty) + "|" + std::to_string(r.opening_amount_cents) + "|" +
                          std::to_string(r.in_amount_cents) + "|" + std::to_string(r.out_amount_cents) + "|" +
                          std::to_string(r.adjust_amount_cents) + "|" + std::to_string(r.closing_amount_cents));
        }
        // The opening has no upper bound; the period ends with the day `to`.
        const std::string before = "l.biz_time < '" + start_of(f) + "'";
        EXPECT_EQ(rows_of("SELECT i.id, i.code, oq, iq, xq, oq + iq - xq, oa, ia, xa, aa, oa + ia - xa + aa FROM ("
                          "SELECT l.item_id, SUM(CASE WHEN " + before + " THEN l.qty ELSE 0 END) AS oq, "
                          "SUM(CASE WHEN " + before + " THEN l.amount_cents ELSE 0 END) AS oa, " + period_sums(f) +
                          " FROM stock_ledger l WHERE 1" + scope(f) +
                          " GROUP BY l.item_id) g JOIN item i ON i.id = g.item_id "
                          "WHERE oq <> 0 OR iq <> 0 OR xq <> 0 OR oa <> 0 OR ia <> 0 OR xa <> 0 OR aa <> 0 "
                          "ORDER BY i.code;"),
                  got)
            << label(f);
        listed += got.size();
    }
    EXPECT_GT(listed, 100u);
}

TEST_F(KeptStockReports, GoodsFlowEqualsTheRows) {
    size_t listed = 0;
    for (const ReportFilter& f : filters()) {
        std::vector<std::string> got;
        for (const GoodsFlowRow& r : reports().goods_flow(f)) {
            got.push_back(std::to_string(r.item_id) + "|" + r.item_code + "|" + r.item_name + "|" + r.unit + "|" +
                          r.warehouse_code + "|" + r.warehouse_name + "|" + std::to_string(r.opening_qty) + "|" +
                          std::to_string(r.in_qty) + "|" + std::to_string(r.out_qty) + "|" +
                          std::to_string(r.closing_qty) + "|" + std::to_string(r.in_amount_cents) + "|" +
                          std::to_string(r.out_amount_cents) + "|" + std::to_string(r.adjust_amount_cents));
        }
        // Every figure ends with the day `to`, the opening too.
        EXPECT_EQ(rows_of("SELECT i.id, i.code, i.name, i.unit, w.code, w.name, oq, iq, xq, oq + iq - xq, ia, xa, aa "
                          "FROM (SELECT l.item_id, l.warehouse_id, SUM(CASE WHEN l.biz_time < '" + start_of(f) +
                          "' THEN l.qty ELSE 0 END) AS oq, " + period_sums(f) + " FROM stock_ledger l WHERE " +
                          up_to(f) + scope(f) +
                          " GROUP BY l.item_id, l.warehouse_id) g JOIN item i ON i.id = g.item_id "
                          "JOIN warehouse w ON w.id = g.warehouse_id "
                          "WHERE oq <> 0 OR iq <> 0 OR xq <> 0 OR ia <> 0 OR xa <> 0 OR aa <> 0 "
                          "ORDER BY i.code, w.code;"),
                  got)
            << label(f);
        listed += got.size();
    }
    EXPECT_GT(listed, 100u);
}

TEST_F(KeptStockReports, OtherFlowSummaryEqualsTheRows) {
    size_t listed = 0;
    for (ReportFilter f : filters()) {
        f.item_id = 0;  // the report has no item filter
        std::vector<std::string> got;
        for (const OtherFlowSummaryRow& r : reports().other_flow_summary(f)) {
            got.push_back(r.category + "|" + std::to_string(r.in_qty) + "|" + std::to_string(r.in_amount_cents) + "|" +
                          std::to_string(r.out_qty) + "|" + std::to_string(r.out_amount_cents));
        }
        std::string where = " WHERE h.doc_type IN ('OTH_IN', 'OTH_OUT') AND h.status = 'APPROVED' AND " + up_to(f);
        if (!f.from.empty()) where += " AND substr(l.biz_time, 1, 10) >= '" + f.from + "'";
        if (f.warehouse_id != 0) where += " AND l.warehouse_id = " + std::to_string(f.warehouse_id);
        if (!f.biz_category.empty()) where += " AND h.biz_category = '" + f.biz_category + "'";
        EXPECT_EQ(rows_of("SELECT h.biz_category, SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END), "
                          "SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), "
                          "SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END), "
                          "SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END) "
                          "FROM doc_header h JOIN stock_ledger l ON l.doc_id = h.id" + where +
                          " GROUP BY h.biz_category ORDER BY CASE h.biz_category WHEN 'GIFT' THEN 0 "
                          "WHEN 'OPENING' THEN 1 WHEN 'USAGE' THEN 2 WHEN 'LOSS' THEN 3 WHEN 'OTHER' THEN 4 "
                          "ELSE 5 END, h.biz_category;"),
                  got)
            << label(f);
        listed += got.size();
    }
    EXPECT_GT(listed, 40u);
}

TEST_F(KeptStockReports, EdgeDaysAreReadThroughTheTimeIndex) {
    std::vector<std::string> statements;
    const auto trace = [](unsigned, void* out, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    };
    for (const ReportFilter& f : filters()) {
        // Bounds that are not days, or a period ending before it starts,
        // are left to the row queries.
        if (f.from.empty() || f.to.empty() || f.item_id != 0 || !month_sums_apply(f)) continue;
        db().read([&](sqlite3* c) {
            statements.clear();
            sqlite3_trace_v2(c, SQLITE_TRACE_STMT, trace, &statements);
            inventory_summary(c, f);
            goods_flow(c, f);
            other_flow_summary(c, f);
            sqlite3_trace_v2(c, 0, nullptr, nullptr);
            size_t edges = 0;
            for (const std::string& sql : statements) {
                if (sql.find("stock_ledger l") == std::string::npos) continue;
                std::string plan;
                Stmt s(c, "EXPLAIN QUERY PLAN " + sql);
                while (s.step()) plan += s.text(3) + "\n";
                // The rows are never read whole; where the period is made of
                // days, only those days are.
                EXPECT_EQ(plan.find("SCAN"), std::string::npos) << label(f) << "\n" << sql << "\n" << plan;
                if (sql.find("l.biz_time < ?2") != std::string::npos) {
                    ++edges;
                    EXPECT_NE(plan.find("idx_stock_ledger_time"), std::string::npos)
                        << label(f) << "\n" << sql << "\n" << plan;
                }
            }
            // Each report reads the days at both edges.
            EXPECT_GE(edges, 3u) << label(f);
        });
    }
}

} // namespace
} // namespace mirvel::test
