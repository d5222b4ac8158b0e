// The finance API: receivable and payable entries, settlements and their
// reversal. Registered after the audit routes and before the reports.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class Db;
class SettlementService;

struct FinanceServices {
    Db& db;  // entries and settlements are listed row by row from one snapshot
    SettlementService& settlement;
};

void register_finance_routes(httplib::Server& server, FinanceServices services);

} // namespace mirvel
