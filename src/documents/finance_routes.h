// The finance API: receivable and payable entries, settlements and their
// reversal. Registered after the audit routes and before the reports.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_finance_routes(httplib::Server& server, Services& services);

} // namespace mirvel
