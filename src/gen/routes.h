// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Registrars of the generated master-data route modules, called by
// register_all_routes in this order before the hand-written modules. Each
// takes the store its routes call (see <family>.h).
#pragma once

namespace httplib {
class Server;
}

namespace mirvel::gen {

class ItemStore;
class WarehouseStore;
class SupplierStore;
class CustomerStore;
class UnitStore;
class EmployeeStore;
class FundAccountStore;

void register_item_routes(httplib::Server& server, ItemStore& store);
void register_warehouse_routes(httplib::Server& server, WarehouseStore& store);
void register_supplier_routes(httplib::Server& server, SupplierStore& store);
void register_customer_routes(httplib::Server& server, CustomerStore& store);
void register_unit_routes(httplib::Server& server, UnitStore& store);
void register_employee_routes(httplib::Server& server, EmployeeStore& store);
void register_fund_account_routes(httplib::Server& server, FundAccountStore& store);

} // namespace mirvel::gen
