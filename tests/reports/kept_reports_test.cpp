// Report answers read from the kept totals and walked in index order equal
// the answers of the queries that walk every row, kept here as the reference,
// over the trading history of trade_history.h: totals, summaries and the
// dashboard under each filter alone and under two, and pages from the first
// to past the last, newest or oldest first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/services.h"
#include "core/error.h"
#include "documents/trade_history.h"
#include "reports/partner_fold.h"
#include "reports/report_service.h"
#include "support/db_query.h"

namespace mirvel::test {
namespace {

// Runs each question twice, once through the report service or its page functions and once as
// plain SQL over documents, lines and ledger or partner entries, then compares both as lists of
// "|"-joined strings, so order counts as much as figures. SetUp builds the history before each
// test, filters() supplies the questions, and lines_where() turns a question into the WHERE clause
// of the reference query. Two tests work differently: one overwrites a kept total, expects a
// refusal and puts the value back, and the last traces the SQL behind the pages and inspects its
// query plans.
class KeptReports : public TradeHistoryApi {
protected:
    void SetUp() override {
        TradeHistoryApi::SetUp();
        make_history();
    }

    ReportService& reports() { return services().report; }

    // Each row comes back as one string with its columns joined by "|", so the tests build the
    // service's rows in the same form and in the column order of the SELECT.
    std::vector<std::string> rows_of(const std::string& sql) { return query_rows(db(), sql); }

    // The filters the reports are asked with: none, the period, each filter
    // alone, two together; a customer and a supplier each by the survivor
    // and by the record merged into it.
    std::vector<ReportFilter> filters() {
        // Entry 0 stays untouched and asks with no filter at all. The size has to cover the
        // highest index assigned below, 12, because operator[] does not check or grow; later cases
        // are appended after it.
        std::vector<ReportFilter> out(13);
        out[1].from = "2026-03-02";
        out[1].to = "2026-03-04";
        out[2].customer_id = customer;
        out[3].item_id = apple;
        out[4].warehouse_id = wh2;
        out[5].salesperson_id = seller;
        out[6].supplier_id = supplier;
        out[7].customer_id = customer;
        out[7].item_id = apple;
        out[8].from = "2026-03-03";
        // Warehouse 1 is the literal id of the other warehouse asked about; wh2 covers the second
        // one.
        out[8].warehouse_id = 1;
        out[8].supplier_id = supplier;
        // From here the questions name branch or grower instead of customer or supplier. The
        // reference widens either id to its whole merged family through family_list, so the answer
        // must not depend on which member was named.
        out[9].customer_id = branch;
        out[10].supplier_id = grower;
        out[11].customer_id = branch;
        out[11].item_id = apple;
        out[12].supplier_id = grower;
        out[12].warehouse_id = wh2;
        // Each filter with a period cut inside the history, and pairs of
        // a warehouse or an item with the others.
        for (int64_t ReportFilter::*id : {&ReportFilter::customer_id, &ReportFilter::item_id,
                                          &ReportFilter::warehouse_id, &ReportFilter::salesperson_id,
                                          &ReportFilter::supplier_id}) {
            // The reference returned by emplace_back holds only until the vector grows again, so
            // the entry is filled completely within this iteration.
            ReportFilter& f = out.emplace_back();
            f.from = "2026-03-03";
            f.to = "2026-03-05";
            // Writes through the member pointer the id that suits that member: for item_id the
            // filter becomes item = apple from 03-03 to 03-05. The last branch takes whatever is
            // left, so a member added to the list above needs its own branch or it receives the
            // supplier's id.
            f.*id = id == &ReportFilter::customer_id      ? customer
                    : id == &ReportFilter::item_id        ? apple
                    : id == &ReportFilter::warehouse_id   ? wh2
                    : id == &ReportFilter::salesperson_id ? seller
                                                          : supplier;
        }
        // The list can mix members freely because all of them are int64_t fields of ReportFilter,
        // which gives every pair the same type.
        for (const auto& [a, b] : {std::pair{&ReportFilter::item_id, &ReportFilter::warehouse_id},
                                   std::pair{&ReportFilter::warehouse_id, &ReportFilter::customer_id},
                                   std::pair{&ReportFilter::warehouse_id, &ReportFilter::salesperson_id},
                                   std::pair{&ReportFilter::item_id, &ReportFilter::supplier_id},
                                   std::pair{&ReportFilter::item_id, &ReportFilter::salesperson_id}}) {
            ReportFilter& f = out.emplace_back();
            for (int64_t ReportFilter::*id : {a, b}) {
                // Same choice by member as above, except that a warehouse here means 1 rather than
                // wh2, so the pairs also reach the other warehouse.
                f.*id = id == &ReportFilter::customer_id      ? customer
                        : id == &ReportFilter::item_id        ? apple
                        : id == &ReportFilter::warehouse_id   ? 1
                        : id == &ReportFilter::salesperson_id ? seller
                                                              : supplier;
            }
        }
        return out;
    }
    // Names the failing question in a message. Flow, category, limit and offset are not part of
    // it, which is why the page test appends the offset itself.
    static std::string label(const ReportFilter& f) {
        return "from=" + f.from + " to=" + f.to + " customer=" + std::to_string(f.customer_id) +
               " item=" + std::to_string(f.item_id) + " warehouse=" + std::to_string(f.warehouse_id) +
               " salesperson=" + std::to_string(f.salesperson_id) + " supplier=" + std::to_string(f.supplier_id);
    }

    // The ids of the records whose key the ageing folds to the same partner
    // as "<prefix><id>" ("C:" customers, "S:" suppliers), as an SQL list.
    std::string family_list(const std::string& prefix, int64_t id) {
        // Keys are the two-character prefix followed by the id, such as "C:7"; the SQL below
        // relies on that length when it compares the first two characters.
        const std::string key = prefix + std::to_string(id);
        // Starting with the id itself keeps the list from being empty: an id without a fold row
        // still gives "(7)", where an empty list would match nothing. The id may appear twice,
        // which IN ignores.
        std::string list = std::to_string(id);
        // Joins the fold table to itself on the shared dim to find every key that folds with this
        // one, then keeps the keys of the same side. If C:7, C:9 and S:4 share a dim, asking for
        // customer 7 gives 7 and 9 but not 4, since a supplier id means nothing in a customer
        // column.
        for (const std::string& k :
             rows_of(std::string(kPartnerFoldCte) + " SELECT a.key FROM key_dim a JOIN key_dim b ON b.dim = a.dim "
                                                    "WHERE b.key = '" + key + "' AND substr(a.key, 1, 2) = '" + prefix +
                     "';")) {
            list += ", " + k.substr(2);
        }
        return "(" + list + ")";
    }

    // The conditions of the reference queries, inlined (ids and dates only).
    std::string lines_where(const ReportFilter& f, const char* kinds, bool purchase) {
        // The caller supplies kinds as ready SQL with its quotes, and its FROM must name the
        // header h and the line l. Only approved documents count, so drafts and other states stay
        // out of every reference figure.
        std::string w = std::string(" WHERE h.doc_type IN (") + kinds + ") AND h.status = 'APPROVED'";
        // Dates are compared as text, which is right because year-month-day sorts like the
        // calendar. Both ends are included, so from and to on the same day select that one day.
        if (!f.from.empty()) w += " AND h.doc_date >= '" + f.from + "'";
        if (!f.to.empty()) w += " AND h.doc_date <= '" + f.to + "'";
        // A filter that does not belong to the side is left out instead of matching nothing: a
        // supplier filter leaves the sales reference unrestricted, and customer and salesperson do
        // the same for purchases. The supplier of a purchase is held in partner_id.
        if (!purchase && f.customer_id != 0) w += " AND h.customer_id IN " + family_list("C:", f.customer_id);
        if (purchase && f.supplier_id != 0) w += " AND h.partner_id IN " + family_list("S:", f.supplier_id);
        if (f.item_id != 0) w += " AND l.item_id = " + std::to_string(f.item_id);
        if (f.warehouse_id != 0) w += " AND h.warehouse_id = " + std::to_string(f.warehouse_id);
        if (!purchase && f.salesperson_id != 0) w += " AND h.salesperson_id = " + std::to_string(f.salesperson_id);
        return w;
    }
    // The ledger is joined with LEFT JOIN so that a line without a movement still counts, with no
    // cost. Matching biz_type as well as document and line keeps movements of another kind from
    // doubling a line. Here the alias s is the ledger; in the purchase joins it is the supplier.
    static constexpr const char* kSalesLines =
        " FROM doc_header h JOIN doc_line l ON l.doc_id = h.id JOIN item i ON i.id = l.item_id"
        " LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type";
    // A missing supplier row keeps the line, so that the typed name can stand in for it, while the
    // item and the warehouse have to exist. Each join is by id, so a line yields one row and
    // COUNT(*) counts lines.
    static constexpr const char* kPurchaseLines =
        " FROM doc_header h JOIN doc_line l ON l.doc_id = h.id JOIN item i ON i.id = l.item_id"
        " JOIN warehouse w ON w.id = h.warehouse_id LEFT JOIN supplier s ON s.id = h.partner_id";
};

TEST_F(KeptReports, SalesAnswersEqualTheRows) {
    for (const ReportFilter& f : filters()) {
        // Built once per filter and used by both the totals and the summaries, so these are
        // compared over the same lines.
        const std::string where = lines_where(f, "'SAL_OUT', 'SAL_RET'", false);
        const SalesDetailTotals t = reports().sales_detail_totals(f);
        // Returns count negative in quantity and amount. Cost is the negated ledger sum: a sale
        // with ledger amount -600 and a return with 200 add to -400, so the cost is 400. COALESCE
        // turns the NULL that SUM gives over no rows into 0, so a filter that finds nothing
        // expects "0|0|0|0".
        EXPECT_EQ(rows_of("SELECT COUNT(*), COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.qty ELSE l.qty END), "
                          "0), COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.amount_cents ELSE l.amount_cents "
                          "END), 0), -COALESCE(SUM(COALESCE(s.amount_cents, 0)), 0) FROM doc_header h JOIN doc_line l "
                          "ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id "
                          "AND s.biz_type = h.doc_type" +
                          where),
                  std::vector<std::string>{std::to_string(t.count) + "|" + std::to_string(t.qty) + "|" +
                                           std::to_string(t.amount_cents) + "|" + std::to_string(t.cost_cents)})
            << label(f);

        // Profit is asked only by period, item and customer. The other fields stay 0 on both
        // sides, because the reference clause below is built from this reduced filter and not from
        // f.
        ReportFilter profit;
        profit.from = f.from;
        profit.to = f.to;
        profit.item_id = f.item_id;
        profit.customer_id = f.customer_id;
        std::vector<std::string> got;
        for (const SalesProfitRow& r : reports().sales_profit(profit)) {
            got.push_back(std::to_string(r.item_id) + "|" + r.item_code + "|" + std::to_string(r.qty) + "|" +
                          std::to_string(r.revenue_cents) + "|" + std::to_string(r.cost_cents));
        }
        // The rows are grouped by item id but ordered by item code, and the comparison of vectors
        // checks that order too. An item without lines in the period has no row on either side.
        EXPECT_EQ(rows_of("SELECT i.id, i.code, SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.qty ELSE l.qty END), "
                          "SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN -l.amount_cents ELSE l.amount_cents END), "
                          "-SUM(COALESCE(s.amount_cents, 0))" +
                          std::string(kSalesLines) + lines_where(profit, "'SAL_OUT', 'SAL_RET'", false) +
                          " GROUP BY i.id ORDER BY i.code;"),
                  got)
            << label(f);

        for (const bool by_salesperson : {false, true}) {
            // The merged root if the customer was merged, the customer's own id if not, and 0 for
            // a document that carries only a typed name.
            const std::string partner =
                "CASE WHEN h.customer_id > 0 THEN COALESCE(m.root_id, h.customer_id) ELSE 0 END";
            const std::string group = by_salesperson ? "h.salesperson_id" : partner;
            // Typed names all share id 0, so the text is added to the key to keep them apart: "A"
            // and "B" make two groups, both with group_id 0. For a registered customer the second
            // part is a constant and splits nothing.
            const std::string group_by =
                by_salesperson ? group : partner + ", CASE WHEN h.customer_id > 0 THEN '' ELSE h.customer END";
            // MAX over the comparison asks whether any row of the group came from a record merged
            // into another. Only then does the root partner's name come first; otherwise the
            // customer record's name does, then the name typed on the document, then the fixed
            // label. NULLIF makes an empty name fall through like a missing one.
            const std::string name =
                by_salesperson ? "COALESCE(NULLIF(MAX(h.salesperson_name), ''), '未指定业务员')"
                               : "COALESCE(CASE WHEN MAX(h.customer_id > 0 AND m.root_id IS NOT NULL AND m.root_id <> "
                                 "h.customer_id) = 1 THEN NULLIF((SELECT p.name FROM partner p WHERE p.id = " +
                                     partner + "), '') END, NULLIF((SELECT c.name FROM customer c WHERE c.id = " +
                                     partner + "), ''), NULLIF(MAX(h.customer), ''), '未指定客户')";
            std::vector<std::string> summary;
            for (const SalesSummaryRow& r : reports().sales_summary(f, by_salesperson ? kBySalesperson : "customer")) {
                summary.push_back(std::to_string(r.group_id) + "|" + r.name + "|" + std::to_string(r.orders) + "|" +
                                  std::to_string(r.customers) + "|" + std::to_string(r.qty) + "|" +
                                  std::to_string(r.sales_cents) + "|" + std::to_string(r.return_cents) + "|" +
                                  std::to_string(r.cost_cents));
            }
            // The join repeats a header for each of its lines, so orders are counted as distinct
            // document ids: a document of three lines is one order. The prefixes P: and T: keep a
            // customer with id 5 apart from a typed name "5". Rows are ordered by sales less
            // returns, then by name.
            EXPECT_EQ(rows_of(std::string(kPartnerFoldCte) + " SELECT " + group + ", " + name +
                              " AS group_name, COUNT(DISTINCT h.id), COUNT(DISTINCT CASE WHEN h.customer_id > 0 THEN "
                              "'P:' || COALESCE(m.root_id, h.customer_id) ELSE 'T:' || h.customer END), "
                              "SUM(CASE WHEN h.doc_type = 'SAL_OUT' THEN l.qty ELSE -l.qty END), "
                              "SUM(CASE WHEN h.doc_type = 'SAL_OUT' THEN l.amount_cents ELSE 0 END) AS sales_cents, "
                              "SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN l.amount_cents ELSE 0 END) AS return_cents, "
                              "-SUM(COALESCE(s.amount_cents, 0))" +
                              kSalesLines + " LEFT JOIN merge_chain m ON h.customer_id > 0 AND m.src_id = h.customer_id" +
                              where + " GROUP BY " + group_by +
                              " ORDER BY (sales_cents - return_cents) DESC, group_name ASC;"),
                      summary)
                << label(f) << (by_salesperson ? " by salesperson" : " by customer");
        }
    }
    // Both groupings have rows of more than one key: the merge and the name
    // typed on a document are among them.
    EXPECT_GE(reports().sales_summary(ReportFilter{}, "customer").size(), 2u);
    EXPECT_GE(reports().sales_summary(ReportFilter{}, kBySalesperson).size(), 2u);
}

// A kept total that passed 64 bits became a real in SQLite's addition: the
// answers that add it up are refused, in whichever figure and kind it is;
// periods and items that do not add it still answer.
TEST_F(KeptReports, SumsOfAKeptTotalPastSixtyFourBitsAreRefused) {
    using Answer = std::function<size_t(const ReportFilter&)>;
    // Each answer is reduced to its number of rows: what matters here is whether the call throws,
    // and afterwards that it gives as many rows as before.
    const Answer profit = [&](const ReportFilter& f) { return reports().sales_profit(f).size(); };
    const Answer by_item = [&](const ReportFilter& f) { return reports().purchase_summary_by_item(f).size(); };
    const Answer by_supplier = [&](const ReportFilter& f) { return reports().purchase_summary_by_supplier(f).size(); };
    // Each clause picks the rows of one table's key and is reused for reading, overwriting and
    // restoring, so all three reach the same cell.
    const std::string item_cell = " WHERE item_id = " + std::to_string(apple);
    const std::string supplier_cell = " WHERE partner_id = " + std::to_string(supplier);
    struct Case {
        // Held by reference, so the functions and clauses above must outlive the cases. They are
        // already of type Answer; a lambda written directly in the table would create a temporary
        // and leave this reference dangling.
        const Answer& answer;
        const char* table;
        const std::string& cell;
        const char* kind;
        const char* column;
        const char* date;
        const char* later;  // a period after the date
    };
    // The kind and date of a case have to name a cell that the history really fills, because its
    // value is read before it is overwritten. Ledger amounts are tried only with profit, the one
    // answer here that reports a cost.
    const std::vector<Case> cases = {
        {profit, "trade_item_day_total", item_cell, "SAL_OUT", "qty", "2026-03-03", "2026-03-05"},
        {profit, "trade_item_day_total", item_cell, "SAL_OUT", "amount_cents", "2026-03-03", "2026-03-05"},
        {profit, "trade_item_day_total", item_cell, "SAL_OUT", "ledger_cents", "2026-03-03", "2026-03-05"},
        {profit, "trade_item_day_total", item_cell, "SAL_RET", "qty", "2026-03-04", "2026-03-05"},
        {profit, "trade_item_day_total", item_cell, "SAL_RET", "amount_cents", "2026-03-04", "2026-03-05"},
        {profit, "trade_item_day_total", item_cell, "SAL_RET", "ledger_cents", "2026-03-04", "2026-03-05"},
        {by_item, "trade_item_day_total", item_cell, "PUR_IN", "qty", "2026-03-01", "2026-03-03"},
        {by_item, "trade_item_day_total", item_cell, "PUR_RET", "amount_cents", "2026-03-02", "2026-03-03"},
        {by_supplier, "trade_supplier_day_total", supplier_cell, "PUR_IN", "amount_cents", "2026-03-01", "2026-03-03"},
        {by_supplier, "trade_supplier_day_total", supplier_cell, "PUR_RET", "qty", "2026-03-02", "2026-03-03"},
    };
    ReportFilter whole;
    ReportFilter other_item;
    // The item whose totals are left alone, used to show that a damaged cell of apple does not
    // spoil other items.
    other_item.item_id = rice;
    for (const Case& c : cases) {
        const std::string what = std::string(c.table) + " " + c.kind + " " + c.column;
        const size_t rows = c.answer(whole);
        // Without a row to begin with, neither the refusal nor the final comparison would show
        // anything, so the test stops here.
        ASSERT_GE(rows, 1u) << what;
        const std::string where = c.cell + " AND doc_type = '" + c.kind + "' AND biz_date = '" + c.date + "'";
        // Read before the overwrite, since it is the only copy from which the cell can be
        // restored.
        const int64_t kept = scalar(std::string("SELECT ") + c.column + " FROM " + c.table + where + ";");
        // SQLite does not wrap this sum: one past the largest 64-bit integer is evaluated as a
        // floating-point number, and that real is what the cell then holds.
        exec(std::string("UPDATE ") + c.table + " SET " + c.column + " = 9223372036854775807 + 1" + where + ";");
        ReportFilter its_day;
        // A period of one day that contains the damaged cell, so the refusal is tried both on the
        // narrowest period and on the whole history.
        its_day.from = its_day.to = c.date;
        for (const ReportFilter& f : {whole, its_day}) {
            try {
                // Reaching the next line means the call returned an answer. A refusal skips it,
                // and the handler then checks that the code is the overflow one.
                c.answer(f);
                ADD_FAILURE() << "answered past 64 bits: " << what << " " << label(f);
            } catch (const AppError& e) {
                EXPECT_EQ(e.code(), "AMOUNT_OVERFLOW") << what;
            }
        }
        ReportFilter later;
        // Open-ended, starting after the damaged day: for a cell on 03-03 the period begins on
        // 03-05, so the real is outside the sum and the call has to answer.
        later.from = c.later;
        EXPECT_NO_THROW(c.answer(later)) << what;
        // Only the table kept by item is asked with an item filter. Rice alone must still give
        // exactly one row, although the period is unlimited and includes the damaged day.
        if (c.cell == item_cell) EXPECT_EQ(c.answer(other_item), 1u) << what;
        // The next case uses the same database, so the cell must hold its integer again; the check
        // after this shows that the refusal left nothing behind.
        exec(std::string("UPDATE ") + c.table + " SET " + c.column + " = " + std::to_string(kept) + where + ";");
        EXPECT_EQ(c.answer(whole), rows) << what;
    }
}

TEST_F(KeptReports, DashboardEqualsTheRows) {
    // The days lie inside the history and beyond it. On 2026-04-01 the day is also the first of
    // its month, so both periods cover only that day and none of March.
    for (const char* day : {"2026-03-03", "2026-03-04", "2026-03-06", "2026-04-01"}) {
        const DashboardResult d = reports().dashboard(day);
        // Keeps the first seven characters and adds the first day: "2026-03-04" becomes
        // "2026-03-01".
        const std::string month = std::string(day).substr(0, 7) + "-01";
        // Both figures end on the asked day and differ only in where they begin, so one query with
        // a different first date checks each of them.
        for (const auto& [first, p] : {std::pair{std::string(day), d.today}, std::pair{month, d.month}}) {
            // Sales and returns are separate positive sums here, not netted, while cost is the
            // negated ledger sum over both kinds. With no documents in the period all three are 0.
            EXPECT_EQ(rows_of("SELECT COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_OUT' THEN l.amount_cents ELSE 0 END), "
                              "0), COALESCE(SUM(CASE WHEN h.doc_type = 'SAL_RET' THEN l.amount_cents ELSE 0 END), 0), "
                              "-COALESCE(SUM(COALESCE(s.amount_cents, 0)), 0) FROM doc_header h JOIN doc_line l ON "
                              "l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id "
                              "AND s.biz_type = h.doc_type WHERE h.doc_type IN ('SAL_OUT', 'SAL_RET') AND h.status = "
                              "'APPROVED' AND h.doc_date >= '" +
                              first + "' AND h.doc_date <= '" + day + "';"),
                      std::vector<std::string>{std::to_string(p.sales_cents) + "|" + std::to_string(p.return_cents) +
                                               "|" + std::to_string(p.cost_cents)})
                << day << " from " << first;
        }
    }
    // Guards against a comparison in which both sides are merely zero.
    EXPECT_GT(reports().dashboard("2026-03-06").month.sales_cents, 0);

    // The largest open receivables, merged partners folded, against every
    // open entry.
    std::vector<std::string> debtors;
    for (const DashboardDebtor& r : reports().dashboard("2026-03-06").top_debtors) {
        debtors.push_back(std::to_string(r.partner_id) + "|" + r.name + "|" + std::to_string(r.outstanding_cents));
    }
    // Sums what is still open per partner key, then folds the keys; a key with no fold row stands
    // for itself. No date condition is set, because the list shows what is open now rather than on
    // the asked day. Equal debts are ordered by key, which fixes who falls within the ten.
    EXPECT_EQ(rows_of(std::string(kPartnerFoldCte) +
                      ", by_key(partner_key, partner_name, open_cents) AS (SELECT partner_key, MAX(partner_name), "
                      "SUM(amount_cents - settled_cents) FROM ar_ap_entry WHERE direction = 1 AND status IN "
                      "('OPEN', 'PARTIAL') GROUP BY partner_key), debt(fkey, partner_name, open_cents) AS (SELECT "
                      "COALESCE(k.dim, b.partner_key), b.partner_name, b.open_cents FROM by_key b LEFT JOIN key_dim k "
                      "ON k.key = b.partner_key) SELECT " +
                      partner_id_sql("d.fkey") +
                      " AS pid, COALESCE(NULLIF(MAX(p.name), ''), MAX(d.partner_name), '未指定客户'), SUM(d.open_cents) "
                      "AS outstanding FROM debt d LEFT JOIN partner p ON p.id = " +
                      partner_id_sql("d.fkey") + " GROUP BY d.fkey ORDER BY outstanding DESC, d.fkey LIMIT 10;"),
              debtors);
    // With fewer than two debtors the order would not be tested.
    EXPECT_GE(debtors.size(), 2u);
}

TEST_F(KeptReports, PurchaseAnswersEqualTheRows) {
    for (const ReportFilter& f : filters()) {
        const std::string where = lines_where(f, "'PUR_IN', 'PUR_RET'", true);
        const PurchaseDetailTotals t = reports().purchase_detail_totals(f);
        // Returns are subtracted as in sales, but there is no cost column, since the purchase
        // joins do not touch the ledger.
        EXPECT_EQ(rows_of("SELECT COUNT(*), COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.qty ELSE l.qty END), "
                          "0), COALESCE(SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.amount_cents ELSE l.amount_cents "
                          "END), 0)" +
                          std::string(kPurchaseLines) + where),
                  std::vector<std::string>{std::to_string(t.count) + "|" + std::to_string(t.qty) + "|" +
                                           std::to_string(t.amount_cents)})
            << label(f);
        // The summaries fold in byte order of "<text>\x1F<id>"; the same
        // figures per key from the lines.
        const char* const figures =
            "SUM(CASE WHEN h.doc_type = 'PUR_IN' THEN l.qty ELSE 0 END), "
            "SUM(CASE WHEN h.doc_type = 'PUR_IN' THEN l.amount_cents ELSE 0 END), "
            "SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN l.amount_cents ELSE 0 END), "
            "SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.qty ELSE l.qty END), "
            "SUM(CASE WHEN h.doc_type = 'PUR_RET' THEN -l.amount_cents ELSE l.amount_cents END)";
        std::vector<std::string> suppliers;
        // In the reference, a supplier id is led through partner_legacy_map to its merge root, and
        // only families of more than one member are folded. Any other supplier keeps the id on the
        // document and takes its name from the supplier record, then the text typed on the
        // document, then the fixed label.
        const PurchaseSupplierSummary by_supplier = reports().purchase_summary_of_suppliers(f);
        for (const PurchaseSupplierSummaryRow& r : by_supplier.rows) {
            // The fields follow the order of figures: 10 received for 5000 and 2 returned for 1000
            // give 10, 5000, 1000, 8 and 4000. The returned amount stays positive in its own
            // column and is subtracted only in the last one.
            suppliers.push_back(std::to_string(r.partner_id) + "|" + r.supplier + "|" + std::to_string(r.in_qty) + "|" +
                                std::to_string(r.in_amount_cents) + "|" + std::to_string(r.return_amount_cents) + "|" +
                                std::to_string(r.qty) + "|" + std::to_string(r.amount_cents));
        }
        // A supplier of a merged family counts under the survivor: its name,
        // and its own supplier id (else the family's smallest).
        EXPECT_EQ(rows_of(std::string(kPartnerFoldCte) +
                          ", family(root_id, members) AS (SELECT root_id, COUNT(*) FROM merge_chain GROUP BY root_id), "
                          "supplier_root(legacy_id, root_id) AS (SELECT x.legacy_id, m.root_id FROM partner_legacy_map "
                          "x JOIN merge_chain m ON m.src_id = x.partner_id WHERE x.side = 'supplier'), "
                          "folded(legacy_id, fid, fname) AS (SELECT r.legacy_id, COALESCE((SELECT MIN(x.legacy_id) "
                          "FROM partner_legacy_map x WHERE x.side = 'supplier' AND x.partner_id = r.root_id), "
                          "(SELECT MIN(o.legacy_id) FROM supplier_root o WHERE o.root_id = r.root_id)), p.name FROM "
                          "supplier_root r JOIN family f ON f.root_id = r.root_id AND f.members > 1 JOIN partner p ON "
                          "p.id = r.root_id) "
                          "SELECT COALESCE(fo.fid, h.partner_id) AS fid, COALESCE(fo.fname, NULLIF(s.name, ''), "
                          "NULLIF(h.customer, ''), '未指定供应商') AS t, " +
                          std::string(figures) + kPurchaseLines +
                          " LEFT JOIN folded fo ON h.partner_id > 0 AND fo.legacy_id = h.partner_id" + where +
                          " GROUP BY 1, 2 ORDER BY CAST(t || char(31) || fid AS BLOB);"),
                  suppliers)
            << label(f);
        std::vector<std::string> items;
        for (const PurchaseItemSummaryRow& r : reports().purchase_summary_of_items(f).rows) {
            items.push_back(std::to_string(r.item_id) + "|" + r.item_code + "|" + std::to_string(r.in_qty) + "|" +
                            std::to_string(r.in_amount_cents) + "|" + std::to_string(r.return_amount_cents) + "|" +
                            std::to_string(r.qty) + "|" + std::to_string(r.amount_cents));
        }
        // The cast to BLOB makes SQLite compare bytes, whatever the collation. The separator sorts
        // below printable characters, so code "A" comes before "AB", and ids after equal codes
        // compare as text, with 10 before 9.
        EXPECT_EQ(rows_of("SELECT i.id, i.code, " + std::string(figures) + kPurchaseLines + where +
                          " GROUP BY 1 ORDER BY CAST(i.code || char(31) || i.id AS BLOB);"),
                  items)
            << label(f);
        // Compares two answers of the service with each other: the totals given with the supplier
        // summary have to agree with those of the detail lines under the same filter.
        EXPECT_EQ(by_supplier.totals.amount_cents, t.amount_cents) << label(f);
        EXPECT_EQ(by_supplier.totals.qty, t.qty) << label(f);
    }
}

// Pages of three rows from the first to past the last equal the same slice
// of every row in report order; deep pages are read from the other end.
TEST_F(KeptReports, PagesAreSlicesOfTheRowsInReportOrder) {
    std::vector<ReportFilter> cases = filters();
    ReportFilter inbound;
    // Only the ledger reference reads flow, keeping movements with a positive quantity; the sales
    // and purchase references see this case as a plain period from 03-01.
    inbound.flow = 1;
    inbound.from = "2026-03-01";
    cases.push_back(inbound);
    for (const ReportFilter& base : cases) {
        // Newest first means by descending id. The period is tested on the first ten characters of
        // biz_time, its date part, so movements late on the last day are included. Customer,
        // supplier and salesperson put no condition on the ledger.
        const std::vector<std::string> ledger = rows_of(
            "SELECT l.id FROM stock_ledger l WHERE 1 = 1" +
            (base.from.empty() ? std::string() : " AND substr(l.biz_time, 1, 10) >= '" + base.from + "'") +
            (base.to.empty() ? std::string() : " AND substr(l.biz_time, 1, 10) <= '" + base.to + "'") +
            (base.item_id ? " AND l.item_id = " + std::to_string(base.item_id) : std::string()) +
            (base.warehouse_id ? " AND l.warehouse_id = " + std::to_string(base.warehouse_id) : std::string()) +
            (base.flow > 0 ? " AND l.qty > 0" : "") + " ORDER BY l.id DESC;");
        // Documents go oldest first, by date and then number, and the line id settles the order
        // within a document. Without that last key, rows of one document could come in any order
        // and the slices would not be stable.
        const std::vector<std::string> sales =
            rows_of("SELECT h.doc_no, i.code, l.qty" + std::string(kSalesLines) +
                    lines_where(base, "'SAL_OUT', 'SAL_RET'", false) + " ORDER BY h.doc_date, h.doc_no, l.id;");
        const std::vector<std::string> purchases =
            rows_of("SELECT h.doc_no, i.code, l.qty" + std::string(kPurchaseLines) +
                    lines_where(base, "'PUR_IN', 'PUR_RET'", true) + " ORDER BY h.doc_date, h.doc_no, l.id;");
        const size_t most = std::max({ledger.size(), sales.size(), purchases.size()});
        // Steps by one row instead of a whole page, so pages also start between the usual
        // boundaries. With 7 rows the offsets run from 0 to 8: offset 6 gives one row, 7 and 8
        // give none. The shorter lists are asked even further past their end.
        for (size_t offset = 0; offset <= most + 1; ++offset) {
            ReportFilter f = base;
            f.limit = 3;
            f.offset = static_cast<int32_t>(offset);
            // The expected page, with the same size as f.limit above; the two must change
            // together. An offset at or past the end gives an empty list.
            const auto slice = [&](const std::vector<std::string>& all) {
                std::vector<std::string> out;
                for (size_t i = offset; i < all.size() && i < offset + 3; ++i) out.push_back(all[i]);
                return out;
            };
            std::vector<std::string> got;
            for (const LedgerDetailRow& r : reports().stock_ledger_page(f).rows) got.push_back(std::to_string(r.id));
            EXPECT_EQ(got, slice(ledger)) << label(f) << " offset " << offset;
            got.clear();
            for (const SalesDetailRow& r : reports().sales_detail_page(f).rows) {
                // A detail row may carry a negative quantity, while the reference selects the
                // line's quantity as stored, so the sign is dropped before comparing.
                got.push_back(r.doc_no + "|" + r.item_code + "|" + std::to_string(r.qty < 0 ? -r.qty : r.qty));
            }
            EXPECT_EQ(got, slice(sales)) << label(f) << " offset " << offset;
            got.clear();
            for (const PurchaseDetailRow& r : reports().purchase_detail_page(f).rows) {
                got.push_back(r.doc_no + "|" + r.item_code + "|" + std::to_string(r.qty < 0 ? -r.qty : r.qty));
            }
            EXPECT_EQ(got, slice(purchases)) << label(f) << " offset " << offset;
        }
    }
}


// The ageing reads the entries that can be open at the cut-off; the
// reference reads every entry.
TEST_F(KeptReports, AgeingEqualsEveryEntry) {
    // The first date lies well before the March trading days and the last long after, with the
    // days between falling around postings and settlements, so the same entry is seen in different
    // states.
    for (const char* cut : {"2026-01-15", "2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-12-31"}) {
        // Direction 0 asks for both sides at once and adds no condition to the reference; 1 and -1
        // each ask for one side.
        for (const int32_t direction : {0, 1, -1}) {
            std::vector<std::string> got;
            for (const AgingRow& r : reports().ar_ap_aging(direction, cut)) {
                got.push_back(r.partner_key + "|" + r.partner_name + "|" + std::to_string(r.direction) + "|" +
                              std::to_string(r.total_cents) + "|" + std::to_string(r.not_due_cents) + "|" +
                              std::to_string(r.d1_30_cents) + "|" + std::to_string(r.d31_60_cents) + "|" +
                              std::to_string(r.d61_90_cents) + "|" + std::to_string(r.d90_plus_cents));
            }
            const std::string c = std::string("'") + cut + "'";
            // Rebuilds what was open on the cut-off: entries dated by then and not voided, less
            // payments settled by then. An entry of 100 with 40 paid on 03-05 counts 100 at 03-04
            // and 60 at 03-05. One due on the cut-off, or with no due date, is not yet due; at
            // 03-04, one due on 03-03 has age 1 and falls in the 1 to 30 column. Amounts are
            // summed per key before keys are folded.
            const std::string sql =
                std::string(kPartnerFoldCte) +
                ", paid(entry_id, cents) AS (SELECT a.entry_id, SUM(a.amount_cents) FROM settlement st "
                "JOIN settlement_allocation a ON a.settlement_id = st.id WHERE st.settled_on <= " + c +
                " GROUP BY a.entry_id), open_entry(partner_key, direction, partner_name, due_date, open_cents) AS ("
                "SELECT e.partner_key, e.direction, e.partner_name, e.due_date, e.amount_cents - COALESCE(p.cents, 0) "
                "FROM ar_ap_entry e LEFT JOIN paid p ON p.entry_id = e.id WHERE e.status <> 'VOIDED' AND e.biz_date <= " +
                c + (direction != 0 ? " AND e.direction = " + std::to_string(direction) : std::string()) +
                "), aged(partner_key, direction, partner_name, open_cents, due_date, age) AS (SELECT partner_key, "
                "direction, partner_name, open_cents, due_date, CASE WHEN due_date <> '' AND due_date < " + c +
                " THEN CAST(julianday(" + c + ") - julianday(due_date) AS INTEGER) END FROM open_entry WHERE open_cents "
                "<> 0), by_key(partner_key, direction, entry_name, total, not_due, d30, d60, d90, dmore) AS (SELECT "
                "partner_key, direction, MAX(partner_name), SUM(open_cents), SUM(CASE WHEN due_date = '' OR due_date >= " +
                c +
                " THEN open_cents ELSE 0 END), SUM(CASE WHEN age BETWEEN 1 AND 30 THEN open_cents ELSE 0 END), "
                "SUM(CASE WHEN age BETWEEN 31 AND 60 THEN open_cents ELSE 0 END), SUM(CASE WHEN age BETWEEN 61 AND 90 "
                "THEN open_cents ELSE 0 END), SUM(CASE WHEN age > 90 THEN open_cents ELSE 0 END) FROM aged GROUP BY "
                "partner_key, direction), folded AS (SELECT COALESCE(k.dim, b.partner_key) AS fkey, b.direction AS "
                "direction, MAX(b.entry_name) AS entry_name, SUM(b.total) AS total, SUM(b.not_due) AS not_due, "
                "SUM(b.d30) AS d30, SUM(b.d60) AS d60, SUM(b.d90) AS d90, SUM(b.dmore) AS dmore FROM by_key b LEFT "
                "JOIN key_dim k ON k.key = b.partner_key GROUP BY 1, 2) SELECT g.fkey, COALESCE(NULLIF(p.name, ''), "
                "g.entry_name, ''), g.direction, g.total, g.not_due, g.d30, g.d60, g.d90, g.dmore FROM folded g LEFT "
                "JOIN partner p ON p.id = " +
                partner_id_sql("g.fkey") + " ORDER BY g.total DESC, g.fkey, g.direction DESC;";
            // Each partner and direction has one row, so total, key and direction together leave
            // no ties and the two lists can be compared in order.
            EXPECT_EQ(rows_of(sql), got) << cut << " direction " << direction;
        }
    }
    // Settled entries, a settlement after some cut-offs and openings are there.
    EXPECT_GT(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE status = 'SETTLED' AND opening = 0;"), 0);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE status = 'SETTLED' AND opening = 1;"), 0);
    EXPECT_FALSE(reports().ar_ap_aging(1, "2026-03-04").empty());
}

// Every statement a page runs, with its plan: the ledger, the lines and the
// documents are searched through an index, never scanned, and a page is
// never sorted (but for one item's movements, which its index holds by
// warehouse and time, and one item's lines, found through those movements
// in the days that hold the page).
TEST_F(KeptReports, PagesWalkAnIndexInTheirOrder) {
    std::vector<ReportFilter> cases = filters();
    // This case and the next narrow only by flow or by category, which the shared filters never
    // set.
    cases.emplace_back().flow = -1;
    cases.emplace_back().biz_category = "USAGE";
    std::vector<std::string> statements;
    // Captures nothing, so it converts to the C function pointer SQLite asks for; the list comes
    // in through the context argument. For a statement event the third argument is the statement
    // itself. Its text is copied, because SQLite owns it, and still has its placeholders, so it
    // can be explained without binding values.
    const auto trace = [](unsigned, void* out, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    };
    for (const ReportFilter& base : cases) {
        for (const int32_t offset : {0, 1, 1000}) {
            ReportFilter f = base;
            f.limit = 2;
            // Past the middle of what the filter holds: read from the other end.
            f.offset = offset == 1 ? 3 : offset;
            // The page functions are called on this connection directly instead of through the
            // service, because a trace sees only the statements of the connection it is set on.
            db().read([&](sqlite3* c) {
                statements.clear();
                sqlite3_trace_v2(c, SQLITE_TRACE_STMT, trace, &statements);
                stock_ledger_page(c, f);
                // Taken between the calls, this is the boundary that later tells the ledger's
                // statements from those of the sales and purchase pages.
                const size_t ledger_statements = statements.size();
                sales_detail_page(c, f);
                purchase_detail_page(c, f);
                // Tracing has to stop before the plans are read. Otherwise each EXPLAIN would be
                // appended to the list being walked, and the loop would never reach its end.
                sqlite3_trace_v2(c, 0, nullptr, nullptr);
                for (size_t n = 0; n < statements.size(); ++n) {
                    std::string plan;
                    // Each plan row has its description in column 3; the rows are joined into one
                    // text so that a single search covers the whole statement.
                    Stmt s(c, "EXPLAIN QUERY PLAN " + statements[n]);
                    while (s.step()) plan += s.text(3) + "\n";
                    // Kept totals alone may be read whole; the rows never are.
                    const std::string& sql = statements[n];
                    // Statements that read rows are recognised by table name and alias as written
                    // in the page SQL. If an alias there changes, this test has to change with it,
                    // or the scan check no longer applies to that statement.
                    const bool rows = sql.find("stock_ledger l") != std::string::npos ||
                                      sql.find("doc_header h") != std::string::npos;
                    if (rows) EXPECT_EQ(plan.find("SCAN"), std::string::npos) << label(f) << "\n" << sql << "\n" << plan;
                    // The ledger may sort when an item or a category is asked, the line pages only
                    // when an item is.
                    const bool items_ledger = n < ledger_statements && (f.item_id != 0 || !f.biz_category.empty());
                    const bool items_lines = n >= ledger_statements && f.item_id != 0;
                    // SQLite reports a sort it must do itself as a temporary B-tree; without one,
                    // rows come out of the index already in page order.
                    if (!items_ledger && !items_lines) {
                        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos)
                            << label(f) << "\n" << statements[n] << "\n" << plan;
                    }
                }
                // Shows that the trace caught something: with an empty list the loop above would
                // pass without checking a single plan.
                if (f.offset == 0) EXPECT_GE(statements.size(), 6u) << label(f);
            });
        }
    }
}

} // namespace
} // namespace mirvel::test
