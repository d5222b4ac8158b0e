// The bundle of service objects handed to the HTTP server and every route
// registrar, and the facts of this run. Both are built once by main (and by
// the test server) and only read afterwards. Services own no connection: each
// holds a reference to the one Db.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "documents/cost_recalc.h"
#include "documents/document_engine.h"
#include "documents/finance.h"
#include "documents/settlement.h"
#include "documents/stock_service.h"
#include "gen/families.h"
#include "masterdata/customer_service.h"
#include "server/users.h"

namespace mirvel {

class Db;

struct Services {
    // `credit_limit_mode` is sales.credit_limit_mode ("warn" unless configured).
    Services(Db& db, std::filesystem::path backup_dir, std::string credit_limit_mode = "warn");
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    Db& db;
    std::filesystem::path backup_dir;  // resolved at start-up
    gen::ItemService item;
    gen::WarehouseService warehouse;
    gen::SupplierService supplier;
    CustomerService customer;
    gen::UnitService unit;
    gen::EmployeeService employee;
    gen::FundAccountService fund_account;
    DocumentEngine document;
    // Still to come, in this order, each built from `db` in services.cpp:
    StockService stock;
    FinanceService finance;
    SettlementService settlement;
    //   ReportService report;
    //   PrintTemplateService print_template;
    CostRecalcService cost_recalc;
    SettingService setting;
    UserService user;
};

// The facts of one run, copied into the HTTP server.
struct ServerInfo {
    std::string mode = "local";   // "local" or "server"
    std::string title = "青柚进销存";
    std::string version = "1.0.2";
    std::string data_dir_warning;  // cloud-sync warning, empty when none
    std::filesystem::path data_dir;
    std::filesystem::path db_path;
    std::string listen;            // network mode: listen address; local: empty
    std::filesystem::path backup_dir;
    bool backup_dir_configured = false;
    std::string manifest_file;
    std::string manifest_url;
    std::string channel = "stable";
    std::string min_supported_version;  // empty when not set
    int32_t rollout_percent = 100;
    std::string public_key_file;
    std::string verifier_python = "python3";
    std::string verifier_script;
    bool auto_check = true;
    bool prefetch = true;
    std::vector<std::string> argv;
};

} // namespace mirvel
