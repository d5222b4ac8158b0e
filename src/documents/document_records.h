// What the document engine gives back when documents are read (one document
// with its lines and sums, list rows, list filters and a page of them) and
// what converting an order takes and returns. Plain data; quantities are
// scaled by 10,000, money is in cents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "documents/doc_input.h"

namespace mirvel {

// One document, whatever its status.
struct DocDetail {
    int64_t id = 0;
    std::string doc_no;
    std::string doc_type;
    std::string doc_date;
    int64_t warehouse_id = 0;
    int64_t target_warehouse_id = 0;  // stock transfers
    int64_t partner_id = 0;           // customer id for customer kinds, else the header's partner_id
    std::string customer;             // partner name as stored on the header
    std::string biz_category;
    int64_t salesperson_id = 0;
    std::string salesperson_name;
    std::string remark;
    std::string status;
    std::string order_status;         // empty for kinds that are not orders
    int64_t version = 0;
    int64_t total_qty = 0;
    int64_t total_amount_cents = 0;
    int64_t total_net_cents = 0;      // sum of the lines' net_cents
    int64_t total_tax_cents = 0;      // sum of the lines' tax_cents
    int64_t total_with_tax_cents = 0; // net + tax
    std::vector<DocLineInput> lines;  // in line_no order, with their ids and converted_qty
};

// What a printed or downloaded line shows of its item.
struct LineItemText {
    std::string code, name, spec, unit;
};

// One row of a document list.
struct DocSummary {
    int64_t id = 0;
    std::string doc_no;
    std::string doc_date;
    std::string warehouse_name;
    std::string target_warehouse_name;  // transfers only; "" for every other kind
    std::string customer;
    std::string biz_category;
    int64_t salesperson_id = 0;
    std::string salesperson_name;
    std::string remark;
    int64_t total_qty = 0;
    int64_t converted_qty = 0;  // summed over the lines; 0 without lines
    int64_t total_amount_cents = 0;
    std::string status;
    std::string order_status;
    int64_t version = 0;
    std::string created_at;
};

// Filters of a paged list. Empty texts and bounds of 0 or less filter nothing.
struct DocListQuery {
    std::string doc_type;       // required
    std::string keyword;        // number, partner, salesperson or remark contains it
    std::string date_from;      // YYYY-MM-DD, inclusive
    std::string date_to;        // YYYY-MM-DD, inclusive
    std::string status;         // "", "all", "draft", "approved" or "reversed"
    int64_t amount_min = 0;     // cents, inclusive
    int64_t amount_max = 0;     // cents, inclusive
    int32_t page = 1;           // from 1
    int32_t page_size = 20;
};

struct DocListPage {
    std::vector<DocSummary> rows;
    int64_t total_count = 0;         // every matching document, not only this page
    int64_t total_amount_cents = 0;  // summed over every matching document
    int32_t page = 1;                // as clamped
    int32_t page_size = 20;          // as clamped
};

struct OrderConvertLine {
    int64_t order_line_id = 0;  // a line of the order being converted
    int64_t qty = 0;
    int64_t price_cents = -1;   // negative: the order line's price
};

struct OrderConvertInput {
    int64_t warehouse_id = 0;   // below 1: the order's warehouse
    std::string doc_date;       // empty: today
    std::string request_id;     // client's idempotency key; empty for none
    std::vector<OrderConvertLine> lines;
};

struct OrderConversion {
    int64_t doc_id = 0;         // the new, posted document
    std::string doc_no;
    std::string order_status;   // the order's status afterwards
};

} // namespace mirvel
