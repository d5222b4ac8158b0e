// What printing reads from: the documents and warehouses of a printed
// document, the report services of a printed report, the templates and the
// company settings. Built and passed by the application.
#pragma once

namespace mirvel {

class Db;
class DocumentEngine;
class PrintTemplateService;
class SettingService;
class StockService;
class ReportService;
class SettlementService;
namespace gen {
class WarehouseService;
}

struct PrintServices {
    Db& db;
    DocumentEngine& document;
    gen::WarehouseService& warehouse;
    PrintTemplateService& print_template;
    SettingService& setting;
    StockService& stock;
    ReportService& report;
    SettlementService& settlement;
};

} // namespace mirvel
