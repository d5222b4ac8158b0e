// The trading history of trade_history.h with movements over more months and
// into the year before: other receipts and issues of several categories (one
// reversed, one approved from a draft), a receipt into the second warehouse, a sale, a transfer and a
// cost adjustment on days at the start, middle and end of their months, so
// that a period can begin or end inside a month on either side of its middle.
#pragma once
#include <string>

#include "documents/trade_history.h"

namespace mirvel::test {

class StockHistoryApi : public TradeHistoryApi {
protected:
    int64_t other(const std::string& kind, const std::string& category, const std::string& date, json lines,
                  int64_t warehouse = 1) {
        json b = body(kind, std::move(lines), 0, warehouse);
        b["biz_category"] = category;
        b["doc_date"] = date;
        return create(b);
    }

    void make_stock_history() {
        make_history();
        other("OTH_IN", "OPENING", "2025-11-30", json::array({line(rice, "50", 450), line(apple, "6", 980)}));
        other("OTH_IN", "GIFT", "2025-12-20", json::array({line(apple, "3", 0)}), wh2);
        other("OTH_OUT", "LOSS", "2025-12-31", json::array({line(rice, "2", 0)}));
        dated("PUR_IN", "2026-01-01", json::array({line(apple, "12", 1020)}), supplier, wh2);
        dated("SAL_OUT", "2026-01-10", json::array({line(rice, "5", 700)}), customer);
        const int64_t lost = other("OTH_OUT", "LOSS", "2026-01-31", json::array({line(apple, "1", 0)}), wh2);
        ASSERT_EQ(reverse(lost).status, 200);
        other("OTH_OUT", "USAGE", "2026-02-15", json::array({line(rice, "1", 0)}));
        other("OTH_IN", "OTHER", "2026-02-16", json::array({line(pear, "2", 310)}), wh2);
        // A gift received saved as a draft, approved later.
        json gift = body("OTH_IN", json::array({line(rice, "3", 0)}));
        gift["biz_category"] = "GIFT";
        gift["doc_date"] = "2026-02-20";
        gift["save_as_draft"] = true;
        const int64_t gift_draft = create(gift);
        ASSERT_EQ(approve(gift_draft, version_of(gift_draft)).status, 200);
        json trf = body("STK_TRF", json::array({line(apple, "2", 0)}), 0, wh2);
        trf["target_warehouse_id"] = 1;
        trf["doc_date"] = "2026-02-17";
        create(trf);
        json adj = body("CST_ADJ", json::array({json{{"item_id", rice}, {"warehouse_id", 1}, {"adjust_cents", -120},
                                                     {"adjust_reason", "退货补差"}}}));
        adj["warehouse_id"] = 0;
        adj["doc_date"] = "2026-02-28";
        create(adj);
        other("OTH_OUT", "GIFT", "2026-03-31", json::array({line(pear, "1", 0)}));
        other("OTH_IN", "GIFT", "2026-04-01", json::array({line(pear, "4", 0)}), wh2);
    }
};

} // namespace mirvel::test
