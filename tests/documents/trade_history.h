// The real server over a fresh database with a trading history made through
// the document API: every document kind, drafts approved later, returns,
// reversals, a sale to a name typed on the document, an order converted,
// a transfer, a count, other receipts and issues, a cost adjustment, an
// opening and a customer and a supplier merge, over 2026-02-27 to 2026-03-06 in two
// warehouses with one salesperson.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "documents/doc_api_fixture.h"

namespace mirvel::test {

class TradeHistoryApi : public DocApi {
protected:
    int64_t dated(const std::string& kind, const std::string& date, json lines, int64_t partner = 0,
                  int64_t warehouse = 1, int64_t salesperson = 0) {
        json b = body(kind, std::move(lines), partner, warehouse);
        b["doc_date"] = date;
        if (salesperson != 0) b["salesperson_id"] = salesperson;
        return create(b);
    }

    void make_history() {
        pear = add_item("P001", "梨");
        branch = add_customer("KH002", "华东商贸二店");
        grower = add_supplier("GYS002", "青山农场");
        exec("INSERT INTO employee (code, name, created_at, updated_at) VALUES ('E1', '王五', 'x', 'x');");
        seller = scalar("SELECT id FROM employee WHERE code = 'E1';");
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
        // A second supplier, bought from and returned to, then merged into
        // the first; one more receipt from it after the merge.
        dated("PUR_IN", "2026-03-02", json::array({line(rice, "6", 480)}), grower, wh2);
        dated("PUR_RET", "2026-03-03", json::array({line(rice, "1", 480)}), grower, wh2);
        const auto partner_of = [&](int64_t supplier_id) {
            return scalar("SELECT partner_id FROM partner_legacy_map WHERE side = 'supplier' AND legacy_id = ?;",
                          supplier_id);
        };
        const HttpResult sm = admin().post("/api/partners/merge",
                                           json{{"target_id", partner_of(supplier)},
                                                {"source_ids", json::array({partner_of(grower)})}});
        ASSERT_EQ(sm.status, 200) << sm.body;
        dated("PUR_IN", "2026-03-06", json::array({line(pear, "2", 310)}), grower);
        // Receipts and a payment over the days, one receipt reversed, and
        // opening receivables (one taken as settled at the opening).
        const auto entry = [&](int64_t doc) { return scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", doc); };
        const auto settle = [&](int direction, const std::string& key, const std::string& day, int64_t entry_id,
                                int64_t cents) {
            const HttpResult r = admin().post(
                "/api/settlements", json{{"direction", direction}, {"partner_key", key}, {"amount_cents", cents},
                                         {"account_id", 1}, {"method", "CASH"}, {"settled_on", day},
                                         {"allocations", json::array({json{{"entry_id", entry_id},
                                                                           {"amount_cents", cents}}})}});
            EXPECT_EQ(r.status, 200) << r.body;
            return r.status == 200 ? r.json().at("id").get<int64_t>() : int64_t{0};
        };
        const std::string ckey = "C:" + std::to_string(customer);
        const int64_t first_sale = scalar("SELECT MIN(id) FROM doc_header WHERE doc_type = 'SAL_OUT' AND customer_id = ? "
                                          "AND status = 'APPROVED';", customer);
        const int64_t first_owed = scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", first_sale);
        settle(1, ckey, "2026-03-04", entry(first_sale), first_owed);
        settle(1, ckey, "2026-03-05", entry(sale_draft), 1000);
        const int64_t taken = settle(1, ckey, "2026-03-06", entry(sale_draft), 500);
        ASSERT_EQ(admin().post("/api/settlements/" + std::to_string(taken) + "/reverse").status, 200);
        settle(-1, "S:" + std::to_string(supplier), "2026-03-05", entry(receipt_draft), 1000);
        exec("INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_key, partner_name, biz_date, "
             "due_date, amount_cents, settled_cents, status, created_at, opening) VALUES "
             "(0, 'QC1', 'OPENING_AR', 1, '" + ckey + "', '华东商贸', '2026-01-01', '2026-01-31', 9000, 1000, "
             "'PARTIAL', 'x', 1), "
             "(0, 'QC2', 'OPENING_AR', 1, '" + ckey + "', '华东商贸', '2026-01-01', '2026-02-15', 700, 700, "
             "'SETTLED', 'x', 1);");
    }

    int64_t pear = 0, branch = 0, grower = 0, seller = 0;
};

} // namespace mirvel::test
