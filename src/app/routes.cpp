// The fixed registrar order: the one place that knows every API module and
// hands each registrar only the services it uses.
#include "app/routes.h"

#include <httplib.h>

#include "app/services.h"
#include "backup/backup_routes.h"
#include "documents/document_routes.h"
#include "documents/finance_routes.h"
#include "gen/routes.h"
#include "importexport/spreadsheet_routes.h"
#include "masterdata/masterdata_routes.h"
#include "partners/partner_routes.h"
#include "printing/print_routes.h"
#include "reports/report_routes.h"
#include "server/audit_api.h"
#include "server/connections.h"
#include "server/settings_api.h"
#include "server/user_api.h"

namespace mirvel {

// Where two patterns of the same HTTP method overlap, the earlier registrar wins, so moving a line
// can change which handler answers. The generated routes come first and therefore take precedence
// over the hand-written modules below.
void register_all_routes(httplib::Server& server, Services& services) {
    gen::register_item_routes(server, services.item);
    gen::register_warehouse_routes(server, services.warehouse);
    gen::register_supplier_routes(server, services.supplier);
    gen::register_customer_routes(server, services.customer);
    gen::register_unit_routes(server, services.unit);
    gen::register_employee_routes(server, services.employee);
    gen::register_fund_account_routes(server, services.fund_account);
    register_masterdata_routes(server, services.db);
    // The backup directory is worked out at this moment and passed as a value. The last argument
    // is the function's address, not the result of a call.
    register_spreadsheet_routes(server, {services.db, services.effective_backup_dir(), &request_body_over_limit});
    register_partner_routes(server, services.db);
    // The braces fill the registrar's parameter by position, so the services must follow the order
    // it expects. The same cost_recalc object also goes to the reports.
    register_document_routes(server, {services.document, services.cost_recalc});
    register_stock_routes(server, {services.db, services.stock, services.setting});
    register_user_routes(server, services.user);
    register_audit_routes(server, services.db);
    register_finance_routes(server, {services.db, services.settlement});
    register_report_routes(server, {services.db, services.stock, services.report, services.settlement,
                                    services.cost_recalc, services.setting});
    register_print_routes(server, {services.db, services.document, services.warehouse, services.print_template,
                                   services.setting, services.stock, services.report, services.settlement});
    register_setting_routes(server, services.setting);
    // Uses the same fallback rule as the spreadsheet routes, so both get one directory as long as
    // backup_dir stays unchanged during registration.
    register_backup_routes(server, services.db, services.effective_backup_dir());
}

} // namespace mirvel
