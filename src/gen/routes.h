// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Registrars of the generated master-data route modules, called by
// register_all_routes in this order before the hand-written modules.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {
struct Services;
}

namespace mirvel::gen {

void register_item_routes(httplib::Server& server, Services& services);
void register_warehouse_routes(httplib::Server& server, Services& services);
void register_supplier_routes(httplib::Server& server, Services& services);
void register_customer_routes(httplib::Server& server, Services& services);
void register_unit_routes(httplib::Server& server, Services& services);
void register_employee_routes(httplib::Server& server, Services& services);
void register_fund_account_routes(httplib::Server& server, Services& services);

} // namespace mirvel::gen
