// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Every generated master-data family.
#pragma once

#include "gen/item.h"
#include "gen/warehouse.h"
#include "gen/supplier.h"
#include "gen/customer.h"
#include "gen/unit.h"
#include "gen/employee.h"
#include "gen/fund_account.h"
