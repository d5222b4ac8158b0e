// The stored master data an import checks a sheet against: the items and
// suppliers or customers the sheet can meet (those with its codes, and the
// items holding its barcodes; deleted ones included, so their codes and
// barcodes stay taken), the live units by name and code, the live
// categories by full path. Only what the sheet names is read, so the check
// costs the same in a small database and a large one. Each load runs on the
// caller's connection (the check's read, then again inside the write); the
// results are plain values owned by the caller.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gen/unit.h"
#include "masterdata/item_categories.h"

struct sqlite3;

namespace mirvel {

class Db;

// The first ten fields are gen::ItemRow's, in its order.
struct ItemRecord {
    int64_t id = 0;
    std::string code;
    std::string name;
    std::string spec;
    std::string barcode;  // the primary barcode kept in the item row
    std::string unit;     // the unit's name as the item shows it
    int64_t unit_id = 0;
    int64_t category_id = 0;
    int64_t tax_rate_bp = 0;
    bool status = true;
    bool is_deleted = false;
    std::vector<std::string> barcodes;  // item_barcode rows, primary first, then by id
};

// The first eight fields are gen::SupplierRow's, in its order.
struct PartnerRecord {
    int64_t id = 0;
    std::string code;
    std::string name;
    std::string contact;
    std::string phone;
    std::string tax_no;
    std::string address;
    bool status = true;
    bool is_deleted = false;
    // Customers: the customer row's own column (the mirror), which an update
    // writes back unchanged; the limit that counts lives on the partner.
    int64_t credit_limit_cents = 0;
    // Customers: the limit that counts (the surviving partner's), as exported.
    int64_t counted_limit_cents = 0;
};

struct UnitLookup {
    std::vector<gen::UnitRow> units;  // live units by code
    std::unordered_map<std::string, std::vector<size_t>> by_name;  // positions in `units`
    std::unordered_map<std::string, std::vector<size_t>> by_code;
};

struct CategoryLookup {
    std::vector<ItemCategoryRow> categories;  // live categories in tree order
    std::vector<std::string> paths;           // full path per category ("水果/柑橘")
    std::unordered_map<std::string, int64_t> by_path;  // the first category of a path
    // Paths more than one live category has (kept from before names refused "/").
    std::unordered_set<std::string> shared_paths;
};

// The items whose code, trimmed (trim_code), is one of `codes` trimmed, or
// holding one of `barcodes` trimmed (in their list or in their own field),
// deleted ones included, by code. Every look-up reads an index.
std::vector<ItemRecord> load_items(sqlite3* conn, const std::vector<std::string>& codes,
                                   const std::vector<std::string>& barcodes);
// The rows of "supplier" or "customer" whose code, trimmed (trim_code), is
// one of `codes` trimmed, deleted ones included, by code.
std::vector<PartnerRecord> load_partners(sqlite3* conn, std::string_view table, const std::vector<std::string>& codes);
UnitLookup load_units(sqlite3* conn);
CategoryLookup load_categories(sqlite3* conn);
// load_categories in a read transaction of its own.
CategoryLookup load_categories(const Db& db);

} // namespace mirvel
