// Optional paging of list routes: "limit" and "offset" in the query. Without
// either the list is answered whole, as before; with them, the same rows in
// the same order, cut to the window. A limit of 0 sets no limit, as an absent
// one. A value that is not a whole number of at least 0 is refused with
// "INVALID_INPUT" naming the parameter.
#pragma once
#include "core/sql_where.h"

namespace httplib {
struct Request;
}

namespace mirvel {

RowWindow row_window(const httplib::Request& req);

} // namespace mirvel
