// The kept trade totals (sales and purchase lines per date and kind, alone and
// per customer, supplier, item, warehouse and salesperson) against the rows,
// over a history made through the real server: every document kind, drafts
// approved later, returns, reversals, an order converted, cost adjustments,
// an opening and a partner merge. The same totals rebuilt by the migration's
// own script from the rows come out the same.
#include <gtest/gtest.h>

#include <string>

#include "core/migrations.h"
#include "documents/doc_api_fixture.h"

namespace mirvel::test {
namespace {

struct KeptTable {
    const char* table;
    const char* keys;   // key columns of the table, as the rows give them
    const char* kinds;  // the document kinds it holds
    bool documents;     // whether it counts documents
};

constexpr KeptTable kTables[] = {
    {"trade_day_total", "h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'", true},
    {"trade_customer_day_total", "h.customer_id, h.customer, h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET'", true},
    {"trade_supplier_day_total", "h.partner_id, h.customer, h.doc_date, h.doc_type", "'PUR_IN', 'PUR_RET'", true},
    {"trade_item_day_total", "l.item_id, h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'", false},
    {"trade_warehouse_day_total", "h.warehouse_id, h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'",
     true},
    {"trade_salesperson_day_total", "h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, h.doc_date, "
                                    "h.doc_type", "'SAL_OUT', 'SAL_RET'", true},
};

class TradeTotalsApi : public DocApi {
protected:
    // The table's figures summed straight from the approved documents, their
    // lines and the movement each line's approval wrote.
    static std::string from_rows(const KeptTable& t) {
        return std::string("SELECT ") + t.keys + (t.documents ? ", COUNT(DISTINCT h.id)" : "") +
               ", COUNT(*), SUM(l.qty), SUM(l.amount_cents), SUM(COALESCE(s.amount_cents, 0)) "
               "FROM doc_header h JOIN doc_line l ON l.doc_id = h.id "
               "LEFT JOIN stock_ledger s ON s.doc_line_id = l.id AND s.biz_type = h.doc_type "
               "WHERE h.status = 'APPROVED' AND h.doc_type IN (" +
               t.kinds + ") GROUP BY " + t.keys;
    }
    // Kept rows that are not all zero (a reversed document leaves its rows at 0).
    static std::string kept(const KeptTable& t) {
        return std::string("SELECT * FROM ") + t.table +
               " WHERE line_count <> 0 OR qty <> 0 OR amount_cents <> 0 OR ledger_cents <> 0" +
               (t.documents ? " OR doc_count <> 0" : "");
    }
    int64_t differing(const KeptTable& t) {
        return scalar("SELECT COUNT(*) FROM (" + kept(t) + " EXCEPT " + from_rows(t) + ");") +
               scalar("SELECT COUNT(*) FROM (" + from_rows(t) + " EXCEPT " + kept(t) + ");");
    }
    void expect_kept_equal_rows(const std::string& when) {
        for (const KeptTable& t : kTables) {
            EXPECT_GT(scalar(std::string("SELECT COUNT(*) FROM ") + t.table + ";"), 0) << t.table << " " << when;
            EXPECT_EQ(differing(t), 0) << t.table << " " << when;
        }
    }

    int64_t dated(const std::string& kind, const std::string& date, json lines, int64_t partner = 0,
                  int64_t warehouse = 1, int64_t salesperson = 0) {
        json b = body(kind, std::move(lines), partner, warehouse);
        b["doc_date"] = date;
        if (salesperson != 0) b["salesperson_id"] = salesperson;
        return create(b);
    }

    void make_history() {
        const int64_t pear = add_item("P001", "梨");
        const int64_t branch = add_customer("KH002", "华东商贸二店");
        exec("INSERT INTO employee (code, name, created_at, updated_at) VALUES ('E1', '王五', 'x', 'x');");
        const int64_t seller = scalar("SELECT id FROM employee WHERE code = 'E1';");
        // Openings and receipts into two warehouses, one receipt reversed.
        json opening = body("OTH_IN", json::array({line(pear, "30", 300)}));
        opening["biz_category"] = "OPENING";
        opening["doc_date"] = "2026-02-27";
        create(opening);
        dated("PUR_IN", "2026-03-01", json::array({line(apple, "40", 1000), line(rice, "20", 500)}), supplier);
        dated("PUR_IN", "2026-03-01", json::array({line(apple, "10", 1100), line(pear, "5", 320)}), supplier, wh2);
        const int64_t wrong = dated("PUR_IN", "2026-03-02", json::array({line(apple, "2", 900)}), supplier);
        ASSERT_EQ(reverse(wrong).status, 200);
        dated("PUR_RET", "2026-03-02", json::array({line(apple, "1", 1000)}), supplier);
        // A receipt saved as a draft, approved later.
        json d = body("PUR_IN", json::array({line(rice, "4", 520)}), supplier);
        d["save_as_draft"] = true;
        d["doc_date"] = "2026-03-03";
        const int64_t receipt_draft = create(d);
        ASSERT_EQ(approve(receipt_draft, version_of(receipt_draft)).status, 200);
        // Sales to archive customers (one with a salesperson), to a name typed
        // on the document, a return and a reversed sale.
        dated("SAL_OUT", "2026-03-03", json::array({line(apple, "5", 1500), line(rice, "2", 800)}), customer, 1,
              seller);
        dated("SAL_OUT", "2026-03-03", json::array({line(apple, "3", 1600)}), branch);
        json typed = body("SAL_OUT", json::array({line(pear, "2", 600)}), 0, wh2);
        typed["partner"] = "路过的客人";
        typed["doc_date"] = "2026-03-04";
        create(typed);
        dated("SAL_RET", "2026-03-04", json::array({line(apple, "1", 1500)}), customer, 1, seller);
        const int64_t taken_back = dated("SAL_OUT", "2026-03-04", json::array({line(rice, "3", 800)}), branch);
        ASSERT_EQ(reverse(taken_back).status, 200);
        // A sale saved as a draft with its salesperson, approved later.
        json sd = body("SAL_OUT", json::array({line(apple, "2", 1500)}), customer);
        sd["save_as_draft"] = true;
        sd["doc_date"] = "2026-03-05";
        sd["salesperson_id"] = seller;
        const int64_t sale_draft = create(sd);
        ASSERT_EQ(approve(sale_draft, version_of(sale_draft)).status, 200);
        // An order converted to an issue, a transfer, a count, other flows and
        // a cost adjustment: none of them are trade lines but they move stock.
        const int64_t order = dated("SAL_ORDER", "2026-03-05", json::array({line(apple, "4", 1700)}), customer);
        const int64_t order_line = detail(order).at("lines")[0].at("id").get<int64_t>();
        const HttpResult conv = admin().post("/api/documents/" + std::to_string(order) + "/convert",
                                             json{{"doc_date", "2026-03-06"},
                                                  {"lines", json::array({json{{"order_line_id", order_line},
                                                                              {"qty", "2"}}})}});
        ASSERT_EQ(conv.status, 200) << conv.body;
        json trf = body("STK_TRF", json::array({line(apple, "3", 0)}));
        trf["target_warehouse_id"] = wh2;
        create(trf);
        create(body("STK_CNT", json::array({line(rice, "17", 0)})));
        json usage = body("OTH_OUT", json::array({line(pear, "1", 0)}));
        usage["biz_category"] = "USAGE";
        create(usage);
        json adj = body("CST_ADJ", json::array({json{{"item_id", apple}, {"warehouse_id", 1}, {"adjust_cents", 250},
                                                     {"adjust_reason", "运费分摊"}}}));
        adj["warehouse_id"] = 0;
        create(adj);
        // The branch merged into the customer (a customer is its own partner):
        // documents keep their own ids.
        const HttpResult m = admin().post("/api/partners/merge",
                                          json{{"target_id", customer}, {"source_ids", json::array({branch})}});
        ASSERT_EQ(m.status, 200) << m.body;
        dated("SAL_OUT", "2026-03-06", json::array({line(apple, "1", 1500)}), customer);
    }
};

TEST_F(TradeTotalsApi, KeptTotalsEqualTheRowsAfterEveryKindOfPosting) {
    make_history();
    // The history holds what the totals must follow.
    EXPECT_GT(scalar("SELECT COUNT(*) FROM doc_header WHERE status = 'VOIDED';"), 1);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT' AND customer_id = 0;"), 0);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM partner WHERE merged_into <> 0;"), 0);
    expect_kept_equal_rows("after the postings");
}

TEST_F(TradeTotalsApi, TheMigrationFillsTheTotalsFromTheRows) {
    make_history();
    // Emptied and filled again by the script that adds them to a database
    // that predates them.
    std::string script;
    for (const Migration& m : all_migrations()) {
        if (std::string(m.name) == "v53_trade_day_totals") script = m.sql;
    }
    ASSERT_FALSE(script.empty());
    for (const KeptTable& t : kTables) exec(std::string("DROP TABLE ") + t.table + ";");
    for (const char* trigger : {"doc_insert", "doc_update", "line_insert", "ledger_insert"}) {
        exec(std::string("DROP TRIGGER trg_trade_day_total_") + trigger + ";");
    }
    exec(script);
    expect_kept_equal_rows("after the migration");
    // The triggers it made keep them from there on.
    dated("SAL_OUT", "2026-03-07", json::array({line(rice, "1", 900)}), customer);
    const int64_t back = dated("SAL_RET", "2026-03-07", json::array({line(rice, "1", 900)}), customer);
    ASSERT_EQ(reverse(back).status, 200);
    expect_kept_equal_rows("after postings that follow the migration");
}

} // namespace
} // namespace mirvel::test
