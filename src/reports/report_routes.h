// The report API: sixteen GET routes, fifteen under "/api/reports/" and the
// cost check at "/api/stock/cost-recalc", each behind its read permission.
// Answers are JSON, or a CSV or XLSX download for format=csv / format=xlsx.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_report_routes(httplib::Server& server, Services& services);

} // namespace mirvel
