// The report API: sixteen GET routes, fifteen under "/api/reports/" and the
// cost check at "/api/stock/cost-recalc", each behind its read permission.
// Answers are JSON, or a CSV or XLSX download for format=csv / format=xlsx.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class Db;
class StockService;
class ReportService;
class SettlementService;
class CostRecalcService;
class SettingService;

// What the report routes read from, built and passed by the application.
struct ReportServices {
    Db& db;
    StockService& stock;
    ReportService& report;
    SettlementService& settlement;
    CostRecalcService& cost_recalc;
    SettingService& setting;  // the cost basis the stock reports name
};

void register_report_routes(httplib::Server& server, const ReportServices& services);

} // namespace mirvel
