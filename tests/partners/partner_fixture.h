// The real server over a fresh database, signed in as the administrator,
// with helpers that make customers and suppliers through the services,
// post documents and settlements through the API, and merge and undo
// through /api/partners.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/ids.h"
#include "support/admin_api_test.h"

namespace mirvel::test {

using nlohmann::json;

class PartnerApi : public AdminApiTest {
protected:
    int64_t customer(const std::string& code, const std::string& name) { return add_customer(code, name); }
    // The supplier archive id; its partner row is made with it.
    int64_t supplier(const std::string& code, const std::string& name) { return add_supplier(code, name); }
    int64_t supplier_partner(int64_t supplier_id) {
        return scalar("SELECT partner_id FROM partner_legacy_map WHERE side = 'supplier' AND legacy_id = ?;",
                      supplier_id);
    }

    HttpResult merge(int64_t target, json sources) {
        return admin().post("/api/partners/merge", json{{"target_id", target}, {"source_ids", std::move(sources)}});
    }
    // Merges and returns the log id (0 and a test failure when refused).
    int64_t merged(int64_t target, json sources) {
        const HttpResult r = merge(target, std::move(sources));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json().at("log_id").get<int64_t>() : 0;
    }
    HttpResult undo(int64_t log_id) { return admin().post("/api/partners/undo", json{{"log_id", log_id}}); }
    json merge_log(const std::string& query = "") {
        const HttpResult r = admin().get("/api/partners/merge-log" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // The log row of that id as merge-log answers it (null when absent).
    json log_row(int64_t log_id) {
        for (const json& row : merge_log()) {
            if (row.at("id") == log_id) return row;
        }
        return nullptr;
    }

    // An approved document through POST /api/documents; its id.
    int64_t post_doc(const std::string& kind, int64_t partner, int64_t item, const std::string& qty,
                     int64_t price_cents) {
        const json body{{"doc_type", kind},
                        {"warehouse_id", 1},
                        {"doc_date", "2026-03-02"},
                        {"partner_id", partner},
                        {"request_id", "p-" + std::to_string(next_id())},
                        {"lines", json::array({json{{"item_id", item}, {"qty", qty}, {"price_cents", price_cents}}})}};
        const HttpResult r = admin().post("/api/documents", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json().at("id").get<int64_t>() : 0;
    }
    int64_t entry_of(int64_t doc_id) { return scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", doc_id); }
    std::string key_of_entry(int64_t entry_id) { return text("SELECT partner_key FROM ar_ap_entry WHERE id = ?;", entry_id); }

    // A receipt (direction 1) under `key` against the cash account, with
    // one allocation when `entry_id` is given.
    HttpResult settle(const std::string& key, int64_t amount_cents, int64_t entry_id = 0) {
        json allocations = json::array();
        if (entry_id > 0) allocations.push_back(json{{"entry_id", entry_id}, {"amount_cents", amount_cents}});
        return admin().post("/api/settlements", json{{"direction", 1},
                                                     {"partner_key", key},
                                                     {"amount_cents", amount_cents},
                                                     {"account_id", 1},
                                                     {"method", "CASH"},
                                                     {"allocations", allocations}});
    }

    // Everything a merge or an undo may touch, update stamps of partner rows
    // left out.
    std::string partner_state() {
        return dump_rows(db(), {"SELECT id, code, name, is_customer, is_supplier, merged_into, origin, status, "
                                "is_deleted FROM partner ORDER BY id;",
                                "SELECT * FROM partner_legacy_map ORDER BY side, legacy_id;",
                                "SELECT * FROM partner_merge_log ORDER BY id;",
                                "SELECT COUNT(*) FROM audit_log WHERE entity = 'partner';"});
    }
};

} // namespace mirvel::test
