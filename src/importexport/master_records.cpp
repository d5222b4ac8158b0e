// See master_records.h.
#include "importexport/master_records.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "core/db.h"
#include "core/error.h"
#include "core/record_ops.h"
#include "masterdata/customer_service.h"

namespace mirvel {

namespace {

// Readies a prepared statement for the next id. SQLite refuses new bindings on a statement that
// has been stepped and not reset, so the reset must come first; clearing then leaves every
// parameter NULL, so a forgotten bind cannot quietly reuse the previous id.
void again(Stmt& s) {
    sqlite3_reset(s.handle());
    sqlite3_clear_bindings(s.handle());
}

} // namespace

// Works in two stages: the three look-ups gather ids, then two statements, each prepared once, are
// rerun per id to fill a record.
std::vector<ItemRecord> load_items(sqlite3* conn, const std::vector<std::string>& codes,
                                   const std::vector<std::string>& barcodes) {
    std::vector<ItemRecord> items;
    {
        // Built on the first call and shared by later ones; they hold no connection, which is
        // passed to each find_all instead.
        static const TrimmedLookup by_code("item", "code");
        static const TrimmedLookup listed("item_barcode", "barcode", "item_id");
        static const TrimmedLookup held("item", "barcode");
        // A set, so an item met through several routes is loaded once: one matched by its code and
        // by two barcodes still gives a single record.
        std::unordered_set<int64_t> ids;
        by_code.find_all(conn, codes, ids);
        listed.find_all(conn, barcodes, ids);
        held.find_all(conn, barcodes, ids);
        Stmt row(conn,
                 "SELECT id, code, name, spec, unit, unit_id, status, is_deleted, category_id, tax_rate_bp, barcode "
                 "FROM item WHERE id = ?;");
        // Sorted here: an ORDER BY would sort in a temporary tree per item.
        Stmt list(conn, "SELECT is_primary, id, barcode FROM item_barcode WHERE item_id = ?;");
        for (const int64_t id : ids) {
            again(row);
            row.bind(1, id);
            // An id taken from item_barcode may have no item row; it is skipped.
            if (!row.step()) continue;
            ItemRecord r;
            r.id = row.i64(0);
            r.code = row.text(1);
            r.name = row.text(2);
            r.spec = row.text(3);
            r.unit = row.text(4);
            r.unit_id = row.i64(5);
            r.status = row.i64(6) != 0;
            r.is_deleted = row.i64(7) != 0;
            r.category_id = row.i64(8);
            r.tax_rate_bp = row.i64(9);
            r.barcode = row.text(10);
            again(list);
            list.bind(1, id);
            std::vector<std::tuple<int64_t, int64_t, std::string>> listed;  // primary first, then by id
            while (list.step()) listed.emplace_back(-list.i64(0), list.i64(1), list.text(2));
            // The primary flag was negated so that plain ascending order puts it first: flag 1
            // with id 9 becomes (-1, 9) and sorts before flag 0 with id 4, which is (0, 4).
            std::sort(listed.begin(), listed.end());
            for (auto& entry : listed) r.barcodes.push_back(std::move(std::get<2>(entry)));
            items.push_back(std::move(r));
        }
    }
    // The set yields ids in no defined order; sorting by the stored code makes the result
    // repeatable.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    return items;
}

std::vector<PartnerRecord> load_partners(sqlite3* conn, std::string_view table, const std::vector<std::string>& codes) {
    const bool customers = table == "customer";
    // Only these two names pass, so the two-way choices of look-up and statement below cannot take
    // an unknown table for suppliers.
    if (!customers && table != "supplier") throw AppError("INTERNAL", "未知的档案表");
    std::vector<PartnerRecord> records;
    static const TrimmedLookup customer_codes("customer", "code");
    static const TrimmedLookup supplier_codes("supplier", "code");
    const TrimmedLookup& by_code = customers ? customer_codes : supplier_codes;
    std::unordered_set<int64_t> ids;
    by_code.find_all(conn, codes, ids);
    {
        // The supplier query selects a literal 0 in the last place, so both statements share one
        // column layout and the reading loop needs no branch for it.
        Stmt s(conn, customers ? "SELECT id, code, name, contact, phone, address, status, is_deleted, tax_no, "
                                 "credit_limit_cents FROM customer WHERE id = ?;"
                               : "SELECT id, code, name, contact, phone, address, status, is_deleted, tax_no, 0 "
                                 "FROM supplier WHERE id = ?;");
        for (const int64_t id : ids) {
            again(s);
            s.bind(1, id);
            if (!s.step()) continue;
            PartnerRecord r;
            r.id = s.i64(0);
            r.code = s.text(1);
            r.name = s.text(2);
            r.contact = s.text(3);
            r.phone = s.text(4);
            r.address = s.text(5);
            r.status = s.i64(6) != 0;
            r.is_deleted = s.i64(7) != 0;
            r.tax_no = s.text(8);
            r.credit_limit_cents = s.i64(9);
            // Costs a further look-up per customer; suppliers keep 0. The import accepts a limit
            // above the maximum only when it equals this figure.
            if (customers) r.counted_limit_cents = customer_credit_limit_cents(conn, r.id);
            records.push_back(std::move(r));
        }
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    return records;
}

UnitLookup load_units(sqlite3* conn) {
    UnitLookup lookup;
    // Disabled units are loaded too, with their status, so a caller must check it.
    Stmt s(conn, "SELECT id, code, name, qty_decimals, status, version FROM unit WHERE is_deleted = 0 ORDER BY code;");
    while (s.step()) {
        gen::UnitRow unit;
        unit.id = s.i64(0);
        unit.code = s.text(1);
        unit.name = s.text(2);
        unit.qty_decimals = s.i64(3);
        unit.status = s.i64(4) != 0;
        unit.version = s.i64(5);
        lookup.units.push_back(std::move(unit));
    }
    // Indexed once the list is complete and in code order. Names may repeat: two units of one name
    // at positions 0 and 3 give that name {0, 3}.
    for (size_t i = 0; i < lookup.units.size(); ++i) {
        lookup.by_name[lookup.units[i].name].push_back(i);
        lookup.by_code[lookup.units[i].code].push_back(i);
    }
    return lookup;
}

CategoryLookup load_categories(const Db& db) {
    CategoryLookup lookup;
    // The argument is a connection, so this calls the other overload, not itself.
    db.read([&](sqlite3* conn) { lookup = load_categories(conn); });
    return lookup;
}

CategoryLookup load_categories(sqlite3* conn) {
    CategoryLookup lookup;
    lookup.categories = live_item_categories(conn);
    // Paths run parallel to categories: index i means the same category in both, which the loop
    // below relies on.
    lookup.paths = category_full_names(lookup.categories);
    for (size_t i = 0; i < lookup.categories.size(); ++i) {
        // emplace never replaces an entry. If ids 5 and 9 share a path, in that order, by_path
        // keeps 5 and the path goes into shared_paths, which lets a caller tell that the match is
        // ambiguous.
        if (!lookup.by_path.emplace(lookup.paths[i], lookup.categories[i].id).second) {
            lookup.shared_paths.insert(lookup.paths[i]);
        }
    }
    return lookup;
}

} // namespace mirvel
