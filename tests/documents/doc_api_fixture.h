// The real server over a fresh database with a little master data, and
// helpers that talk to the document and stock API the way the front end
// does. Figures are read back from the tables, not from the code under test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/db.h"
#include "support/admin_api_test.h"

namespace mirvel::test {

using nlohmann::json;

class DocApi : public AdminApiTest {
protected:
    void SetUp() override {
        AdminApiTest::SetUp();
        customer = add_customer("KH001", "华东商贸");
        supplier = add_supplier("GYS001", "绿源果业");
        apple = add_item("A001", "苹果");
        rice = add_item("R001", "大米", 7);  // kilograms, three decimals
        wh2 = add_warehouse("WH2", "二号仓");
    }

    // ---- request bodies ----------------------------------------------------
    static json line(int64_t item, const std::string& qty, int64_t price_cents) {
        return json{{"item_id", item}, {"qty", qty}, {"price_cents", price_cents}};
    }
    json body(const std::string& kind, json lines, int64_t partner = 0, int64_t warehouse = 1) {
        return json{{"doc_type", kind},         {"warehouse_id", warehouse}, {"doc_date", "2026-03-02"},
                    {"partner_id", partner},    {"lines", std::move(lines)},  {"request_id", next_request_id()}};
    }
    std::string next_request_id() { return "api-" + std::to_string(++requests_); }

    // Creates through POST /api/documents and returns the new id (0 and a
    // test failure when refused).
    int64_t create(const json& request) {
        const HttpResult r = admin().post("/api/documents", request);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json().at("id").get<int64_t>() : 0;
    }
    int64_t post(const std::string& kind, json lines, int64_t partner = 0, int64_t warehouse = 1) {
        return create(body(kind, std::move(lines), partner, warehouse));
    }
    int64_t draft(const std::string& kind, json lines, int64_t partner = 0, int64_t warehouse = 1) {
        json b = body(kind, std::move(lines), partner, warehouse);
        b["save_as_draft"] = true;
        return create(b);
    }
    json detail(int64_t id) {
        const HttpResult r = admin().get("/api/documents/" + std::to_string(id));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    int64_t version_of(int64_t id) { return detail(id).at("version").get<int64_t>(); }
    HttpResult approve(int64_t id, int64_t version) {
        return admin().post("/api/documents/" + std::to_string(id) + "/approve?version=" + std::to_string(version));
    }
    HttpResult reverse(int64_t id, int64_t version = -1) {
        std::string path = "/api/documents/" + std::to_string(id) + "/reverse";
        if (version >= 0) path += "?version=" + std::to_string(version);
        return admin().post(path);
    }

    // ---- reading the tables ------------------------------------------------
    struct Balance {
        int64_t qty = 0, amount_cents = 0;
        bool operator==(const Balance&) const = default;
    };
    Balance balance(int64_t warehouse, int64_t item) {
        Balance b;
        db().read([&](sqlite3* c) {
            Stmt s(c, "SELECT qty, amount_cents FROM stock_balance WHERE warehouse_id = ? AND item_id = ?;");
            s.bind(1, warehouse).bind(2, item);
            if (s.step()) b = {s.i64(0), s.i64(1)};
        });
        return b;
    }

    // Every table a document operation may touch, as one text: a refusal
    // must leave it byte for byte as it was.
    std::string state() {
        return dump_rows(db(), {"SELECT * FROM doc_header ORDER BY id;", "SELECT * FROM doc_line ORDER BY id;",
                                "SELECT * FROM stock_ledger ORDER BY id;",
                                "SELECT * FROM stock_balance ORDER BY warehouse_id, item_id;",
                                "SELECT * FROM ar_ap_entry ORDER BY id;", "SELECT * FROM doc_seq ORDER BY 1, 2;",
                                "SELECT COUNT(*) FROM audit_log WHERE entity IN ('document', 'doc_header');"});
    }

    int64_t customer = 0, supplier = 0, apple = 0, rice = 0, wh2 = 0;

private:
    int requests_ = 0;
};

// An error answer's envelope, for table rows.
struct Refusal {
    int status;
    std::string code;
    std::string message;  // exact; empty: not compared
};

inline void expect_refusal(const HttpResult& r, const Refusal& want, const std::string& label) {
    EXPECT_EQ(r.status, want.status) << label << ": " << r.body;
    if (r.status != want.status) return;
    const json j = r.json();
    EXPECT_EQ(j.value("code", ""), want.code) << label;
    if (!want.message.empty()) {
        EXPECT_EQ(j.value("message", ""), want.message) << label;
    }
}

} // namespace mirvel::test
