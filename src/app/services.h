// The bundle of service objects: the composition root of the business
// modules, built once by main (and by the test server) and only read
// afterwards. Each route registrar and the HTTP server get only the services
// they use, handed out by register_all_routes and for_server. Services own no
// connection: each holds a reference to the one Db.
#pragma once
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "documents/cost_recalc.h"
#include "documents/document_engine.h"
#include "documents/finance.h"
#include "documents/settlement.h"
#include "documents/stock_service.h"
#include "gen/families.h"
#include "masterdata/customer_service.h"
#include "masterdata/supplier_service.h"
#include "printing/print_template_service.h"
#include "reports/report_service.h"
#include "server/http_server.h"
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
    // The backup directory every handler uses: `backup_dir`, or "backups"
    // beside the database file when that is empty.
    std::filesystem::path effective_backup_dir() const;
    // What the HTTP server itself uses.
    ServerServices for_server();
    gen::ItemService item;
    gen::WarehouseService warehouse;
    SupplierService supplier;
    CustomerService customer;
    gen::UnitService unit;
    gen::EmployeeService employee;
    gen::FundAccountService fund_account;
    DocumentEngine document;
    StockService stock;
    FinanceService finance;
    SettlementService settlement;
    ReportService report;
    PrintTemplateService print_template;
    CostRecalcService cost_recalc;
    SettingService setting;
    UserService user;
};

} // namespace mirvel
