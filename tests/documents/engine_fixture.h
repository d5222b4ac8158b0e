// A fresh, fully migrated database per test with a small set of master data
// written straight into its tables, and readers for what the engine wrote.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "documents/stock_moves.h"
#include "masterdata/partner_records.h"
#include "support/paths.h"

namespace mirvel::test {

// 1 unit scaled.
inline constexpr int64_t U = 10000;

// Leaves the line's warehouse unset; `doc` puts one on the document header instead. Quantity is
// scaled by U and price is in cents, so line(apple, 15000, 333) means 1.5 units at 3.33.
inline DocLineInput line(int64_t item, int64_t qty, int64_t price_cents) {
    DocLineInput l;
    l.item_id = item;
    l.qty = qty;
    l.price_cents = price_cents;
    return l;
}

// A value adjustment moves money and no goods: qty and price_cents keep their defaults, and unlike
// `line` it names the warehouse on the line itself.
inline DocLineInput adjust_line(int64_t item, int64_t warehouse, int64_t cents, std::string reason = "调价") {
    DocLineInput l;
    l.item_id = item;
    l.warehouse_id = warehouse;
    l.adjust_cents = cents;
    l.adjust_reason = std::move(reason);
    return l;
}

// Runs `fn` and returns the AppError code it threw, "" when it returned.
template <typename Fn>
std::string error_code(Fn&& fn, std::string* message = nullptr) {
    // Only AppError is turned into a code. Another exception type passes through and fails the
    // test, so an unexpected error cannot pass for a refusal.
    try {
        fn();
    } catch (const AppError& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return "";
}

class EngineTest : public ::testing::Test {
public:
    // The order matters: the tables exist only after migrate, the engine is built on the open
    // database, and the master data goes in last. The ids it stores are what the tests refer to.
    void SetUp() override {
        dir_ = temp_dir("documents");
        db_ = std::make_unique<Db>(dir_ / "app.db", 4);
        migrate(*db_);
        engine_ = std::make_unique<DocumentEngine>(*db_, "warn");
        // Not inserted here: the fixture adds only the second warehouse and counts on id 1 being
        // there once migrate has run. `receive` relies on the same id for its default.
        main_wh = 1;
        second_wh = add_warehouse("WH2", "二号仓");
        apple = add_item("A001", "苹果");
        // The tax rate is in basis points, so 1300 is 13 %. The unit id 0 is passed only to reach
        // that parameter.
        pear = add_item("A002", "梨", 0, 1300);
        cloth = add_item("M001", "布", 6);   // metres, 2 decimals
        // Customers first: a customer's partner row takes the customer's id,
        // a supplier's the next free one.
        customer = add_customer("KH001", "华东商贸", 0);
        customer2 = add_customer("KH002", "华东商贸分店", 0);
        supplier = add_supplier("GYS001", "绿源果业");
    }

    Db& db() { return *db_; }
    DocumentEngine& engine() { return *engine_; }

    void exec(const std::string& sql) {
        db_->write([&](sqlite3* c) { exec_sql(c, sql); });
    }

    int64_t add_warehouse(const std::string& code, const std::string& name) {
        return insert("INSERT INTO warehouse (code, name, created_at, updated_at) VALUES (?, ?, 'x', 'x');", code, name);
    }
    int64_t add_item(const std::string& code, const std::string& name, int64_t unit_id = 0, int64_t tax_bp = 0) {
        int64_t id = 0;
        db_->write([&](sqlite3* c) {
            Stmt s(c, "INSERT INTO item (code, name, unit_id, tax_rate_bp, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, 'x', 'x');");
            s.bind(1, code).bind(2, name).bind(3, unit_id).bind(4, tax_bp).run();
            id = sqlite3_last_insert_rowid(c);
        });
        return id;
    }
    int64_t add_customer(const std::string& code, const std::string& name, int64_t limit_cents) {
        int64_t id = 0;
        db_->write([&](sqlite3* c) {
            Stmt s(c, "INSERT INTO customer (code, name, credit_limit_cents, created_at, updated_at) "
                      "VALUES (?, ?, ?, 'x', 'x');");
            s.bind(1, code).bind(2, name).bind(3, limit_cents).run();
            // Must be read before the partner call below, since an insert made there on the same
            // connection would replace the last row id.
            id = sqlite3_last_insert_rowid(c);
            // As the customer service does: the partner row comes with the customer.
            ensure_partner_for_archive(c, PartnerSide::customer, id);
        });
        return id;
    }
    // Inserts the supplier row alone, without the ensure_partner_for_archive call that
    // add_customer makes.
    int64_t add_supplier(const std::string& code, const std::string& name) {
        return insert("INSERT INTO supplier (code, name, created_at, updated_at) VALUES (?, ?, 'x', 'x');", code, name);
    }
    int64_t add_employee(const std::string& code, const std::string& name) {
        return insert("INSERT INTO employee (code, name, created_at, updated_at) VALUES (?, ?, 'x', 'x');", code, name);
    }
    void set_setting(const std::string& key, const std::string& value) {
        db_->write([&](sqlite3* c) {
            // Both keys are seeded by the migrations.
            Stmt(c, "UPDATE app_setting SET value = ? WHERE key = ?;").bind(1, value).bind(2, key).run();
            // An UPDATE that matches no row is no SQL error, so a mistyped key would otherwise go
            // unnoticed. A failed ASSERT returns from the lambda only; the test itself runs on.
            ASSERT_EQ(sqlite3_changes(c), 1) << key;
        });
    }
    void allow_negative(bool on) { set_setting("allow_negative_stock", on ? "1" : "0"); }

    StockBalance balance(int64_t wh, int64_t item) {
        StockBalance b;
        db_->read([&](sqlite3* c) { b = read_balance(c, wh, item); });
        return b;
    }

    // Returns the first column of the first row. No row gives 0 as well, so a test that must tell
    // the two apart should use COUNT(*).
    int64_t scalar(const std::string& sql, int64_t bind1 = 0) {
        int64_t v = 0;
        db_->read([&](sqlite3* c) {
            Stmt s(c, sql);
            // Binding a parameter that the statement does not have is an error in SQLite, so bind1
            // is used only when the SQL contains a question mark. `text` does the same.
            if (sql.find('?') != std::string::npos) s.bind(1, bind1);
            if (s.step()) v = s.i64(0);
        });
        return v;
    }
    std::string text(const std::string& sql, int64_t bind1 = 0) {
        std::string v;
        db_->read([&](sqlite3* c) {
            Stmt s(c, sql);
            if (sql.find('?') != std::string::npos) s.bind(1, bind1);
            if (s.step()) v = s.text(0);
        });
        return v;
    }

    struct Move {
        std::string biz_type;
        int64_t warehouse_id, item_id, qty, amount_cents;
    };
    // Rows come back in ledger id order, so tests can compare moves by position. The braces below
    // follow the column order of the SELECT.
    std::vector<Move> moves_of(int64_t doc_id) {
        std::vector<Move> out;
        db_->read([&](sqlite3* c) {
            Stmt s(c, "SELECT biz_type, warehouse_id, item_id, qty, amount_cents FROM stock_ledger "
                      "WHERE doc_id = ? ORDER BY id;");
            s.bind(1, doc_id);
            while (s.step()) out.push_back({s.text(0), s.i64(1), s.i64(2), s.i64(3), s.i64(4)});
        });
        return out;
    }

    // Every balance equals the sums of its ledger rows, and no ledger pair
    // lacks its balance row.
    void expect_ledger_matches_balances() {
        db_->read([&](sqlite3* c) {
            // Starts from the ledger: moves of +5 and -2 units sum to 30000, and the balance must
            // hold exactly that. The IS NULL test is needed because comparing a missing balance
            // with <> yields NULL, which WHERE does not count.
            Stmt s(c,
                   "SELECT COUNT(*) FROM (SELECT l.warehouse_id, l.item_id, SUM(l.qty) q, SUM(l.amount_cents) a "
                   "FROM stock_ledger l GROUP BY l.warehouse_id, l.item_id) x "
                   "LEFT JOIN stock_balance b ON b.warehouse_id = x.warehouse_id AND b.item_id = x.item_id "
                   "WHERE b.item_id IS NULL OR b.qty <> x.q OR b.amount_cents <> x.a;");
            s.step();
            EXPECT_EQ(s.i64(0), 0) << "balances that differ from their ledger sums";
            // The opposite direction, which the join above cannot see: a balance with no ledger
            // rows at all. A row with zero quantity and zero amount is allowed.
            Stmt t(c,
                   "SELECT COUNT(*) FROM stock_balance b WHERE (b.qty <> 0 OR b.amount_cents <> 0) AND NOT EXISTS "
                   "(SELECT 1 FROM stock_ledger l WHERE l.warehouse_id = b.warehouse_id AND l.item_id = b.item_id);");
            t.step();
            EXPECT_EQ(t.i64(0), 0) << "balances without ledger rows";
        });
    }

    DocInput doc(const std::string& type, std::vector<DocLineInput> lines, int64_t partner = 0,
                 const std::string& date = "2024-01-15") {
        DocInput in;
        in.doc_type = type;
        in.warehouse_id = main_wh;
        in.doc_date = date;
        in.partner_id = partner;
        // Gives every document of a test its own request id, "req-1" first. The counter starts
        // again with each test because GoogleTest builds a new fixture object for each.
        in.request_id = "req-" + std::to_string(++request_counter_);
        in.lines = std::move(lines);
        return in;
    }

    // Receive `qty` of `item` at `price` into `wh`.
    SavedDoc receive(int64_t item, int64_t qty, int64_t price, int64_t wh = 1) {
        DocInput in = doc("PUR_IN", {line(item, qty, price)}, supplier);
        // `doc` has set main_wh, so the wanted warehouse has to be written over it before saving.
        in.warehouse_id = wh;
        return engine().save_and_approve(in, false);
    }

    int64_t main_wh = 1, second_wh = 0, apple = 0, pear = 0, cloth = 0, customer = 0, customer2 = 0, supplier = 0;

    // Serves the tables that need just two text values. The SQL must have exactly two
    // placeholders, code first and name second.
    int64_t insert(const std::string& sql, const std::string& a, const std::string& b) {
        int64_t id = 0;
        db_->write([&](sqlite3* c) {
            Stmt(c, sql).bind(1, a).bind(2, b).run();
            id = sqlite3_last_insert_rowid(c);
        });
        return id;
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<Db> db_;
    // Declared after db_ so that it is also destroyed before it, should TearDown not run.
    std::unique_ptr<DocumentEngine> engine_;
    int request_counter_ = 0;

public:
    void TearDown() override {
        // The engine was built on *db_, so it goes first; the database is closed before its
        // directory is removed, because some platforms refuse to delete open files.
        engine_.reset();
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
};

} // namespace mirvel::test
