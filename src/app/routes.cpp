// The fixed registrar order: the one place that knows every API module. A
// module not built yet stays as a commented line naming its registrar; its
// owner replaces the line with the call and adds the include.
#include "app/routes.h"

#include <httplib.h>

#include "gen/routes.h"
#include "masterdata/masterdata_routes.h"
#include "server/audit_api.h"
#include "app/services.h"
#include "server/settings_api.h"
#include "server/user_api.h"
#include "backup/backup_routes.h"
#include "documents/document_routes.h"
#include "documents/finance_routes.h"
#include "partners/partner_routes.h"
#include "printing/print_routes.h"
#include "reports/report_routes.h"

namespace mirvel {

void register_all_routes(httplib::Server& server, Services& services) {
    (void)server;
    (void)services;
    gen::register_item_routes(server, services);  // 1
    gen::register_warehouse_routes(server, services);  // 2
    gen::register_supplier_routes(server, services);  // 3
    gen::register_customer_routes(server, services);  // 4
    gen::register_unit_routes(server, services);  // 5
    gen::register_employee_routes(server, services);  // 6
    gen::register_fund_account_routes(server, services);  // 7
    register_masterdata_routes(server, services);  // 8
    register_partner_routes(server, services);  // 9
    register_document_routes(server, services);  // 10
    register_stock_routes(server, services);  // 11
    register_user_routes(server, services);  // 12
    register_audit_routes(server, services);  // 13
    register_finance_routes(server, services);  // 14
    register_report_routes(server, services);  // 15
    register_print_routes(server, services);  // 16
    register_setting_routes(server, services);  // 17
    register_backup_routes(server, services);  // 18
}

} // namespace mirvel
