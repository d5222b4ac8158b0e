// The real server over a fresh database with a client signed in as the
// built-in administrator, master data made through the services, and readers
// for the tables: the base of the API tests that work as one administrator.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db.h"
#include "app/services.h"
#include "support/db_query.h"
#include "support/test_server.h"

namespace mirvel::test {

class AdminApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServer>();
        admin_ = std::make_unique<ApiClient>(admin_client(*server_));
    }

    TestServer& server() { return *server_; }
    Services& services() { return server_->services(); }
    Db& db() { return server_->db(); }
    ApiClient& admin() { return *admin_; }

    // ---- master data, through the services ---------------------------------
    int64_t add_customer(const std::string& code, const std::string& name) {
        gen::CustomerRow row;
        row.code = code;
        row.name = name;
        return services().customer.create(row).id;
    }
    int64_t add_supplier(const std::string& code, const std::string& name) {
        gen::SupplierRow row;
        row.code = code;
        row.name = name;
        return services().supplier.create(row).id;
    }
    int64_t add_item(const std::string& code, const std::string& name, int64_t unit_id = 1, int64_t tax_bp = 0,
                     const std::string& spec = "") {
        gen::ItemRow row;
        row.code = code;
        row.name = name;
        row.unit_id = unit_id;
        row.tax_rate_bp = tax_bp;
        row.spec = spec;
        return services().item.create(row).id;
    }
    int64_t add_warehouse(const std::string& code, const std::string& name) {
        gen::WarehouseRow row;
        row.code = code;
        row.name = name;
        return services().warehouse.create(row).id;
    }

    // ---- reading the tables ------------------------------------------------
    int64_t scalar(const std::string& sql) { return query_i64(db(), sql); }
    int64_t scalar(const std::string& sql, int64_t bind1) { return query_i64(db(), sql, bind1); }
    std::string text(const std::string& sql) { return query_text(db(), sql); }
    std::string text(const std::string& sql, int64_t bind1) { return query_text(db(), sql, bind1); }
    void exec(const std::string& sql) { exec_write(db(), sql); }

private:
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<ApiClient> admin_;
};

} // namespace mirvel::test
