// The records a business document travels in: into the engine (DocInput with
// its DocLineInput lines) and back out of it (SavedDoc). Plain data, no
// behaviour. Quantities are scaled by 10,000, money is in cents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mirvel {

struct DocLineInput {
    int64_t item_id = 0;
    int64_t qty = 0;                   // counted quantity for a stock count; 0 for a cost adjustment
    int64_t price_cents = 0;           // unit price; 0 for a cost adjustment
    int64_t id = 0;                    // stored line id when read back; 0 in inputs
    int64_t converted_qty = 0;         // already converted from an order line, when read back
    int64_t warehouse_id = 0;          // cost-adjustment lines only
    int64_t adjust_cents = 0;          // value a cost adjustment adds (negative: takes)
    std::string adjust_reason;         // at most 100 characters
    int64_t source_order_line_id = 0;  // order line a converted line comes from
    bool from_cost_check = false;      // cost adjustment made by the cost check to close its difference
    int64_t tax_rate_bp = -1;          // negative: the item's own rate
    bool price_includes_tax = false;
    int64_t net_cents = 0;             // amount without tax, filled in by the line writer
    int64_t tax_cents = 0;             // filled in by the line writer
};

struct DocInput {
    std::string doc_type;              // a kind code such as "SAL_OUT"
    int64_t warehouse_id = 0;          // source of a transfer; 0 for a cost adjustment
    int64_t target_warehouse_id = 0;   // receiving warehouse of a transfer
    std::string doc_date;              // YYYY-MM-DD; empty means today
    int64_t partner_id = 0;            // customer id for customer kinds, supplier id otherwise; 0: by name
    std::string partner;               // partner name as typed, used when partner_id is 0
    std::string biz_category;          // other receipts and issues: GIFT, OPENING, USAGE, LOSS, OTHER
    int64_t salesperson_id = 0;        // employee id (sales kinds)
    std::string request_id;            // client's idempotency key; empty for none
    std::string remark;                // at most 200 characters
    int64_t version = -1;              // version the client last read; -1 when not given
    std::vector<DocLineInput> lines;
};

struct SavedDoc {
    int64_t id = 0;
    std::string doc_no;
    int64_t version = 0;
};

} // namespace mirvel
