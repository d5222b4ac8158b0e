// See master_records.h.
#include "importexport/master_records.h"

#include "core/db.h"
#include "core/error.h"

namespace mirvel {

std::vector<ItemRecord> load_items(const Db& db) {
    std::vector<ItemRecord> items;
    db.read([&](sqlite3* conn) {
        std::unordered_map<int64_t, size_t> position;
        {
            Stmt s(conn,
                   "SELECT id, code, name, spec, unit, unit_id, status, is_deleted, category_id, tax_rate_bp, barcode "
                   "FROM item ORDER BY code;");
            while (s.step()) {
                ItemRecord r;
                r.id = s.i64(0);
                r.code = s.text(1);
                r.name = s.text(2);
                r.spec = s.text(3);
                r.unit = s.text(4);
                r.unit_id = s.i64(5);
                r.status = s.i64(6) != 0;
                r.is_deleted = s.i64(7) != 0;
                r.category_id = s.i64(8);
                r.tax_rate_bp = s.i64(9);
                r.barcode = s.text(10);
                position.emplace(r.id, items.size());
                items.push_back(std::move(r));
            }
        }
        Stmt s(conn, "SELECT item_id, barcode FROM item_barcode ORDER BY item_id, is_primary DESC, id;");
        while (s.step()) {
            const auto it = position.find(s.i64(0));
            if (it != position.end()) items[it->second].barcodes.push_back(s.text(1));
        }
    });
    return items;
}

std::vector<PartnerRecord> load_partners(const Db& db, std::string_view table) {
    const bool customers = table == "customer";
    if (!customers && table != "supplier") throw AppError("INTERNAL", "未知的档案表");
    std::vector<PartnerRecord> records;
    db.read([&](sqlite3* conn) {
        Stmt s(conn, customers ? "SELECT id, code, name, contact, phone, address, status, is_deleted, tax_no, "
                                 "credit_limit_cents FROM customer ORDER BY code;"
                               : "SELECT id, code, name, contact, phone, address, status, is_deleted, tax_no, 0 "
                                 "FROM supplier ORDER BY code;");
        while (s.step()) {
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
            records.push_back(std::move(r));
        }
    });
    return records;
}

UnitLookup load_units(Db& db) {
    UnitLookup lookup;
    lookup.units = gen::UnitDao(db).list();
    for (size_t i = 0; i < lookup.units.size(); ++i) {
        lookup.by_name[lookup.units[i].name].push_back(i);
        lookup.by_code[lookup.units[i].code].push_back(i);
    }
    return lookup;
}

CategoryLookup load_categories(Db& db) {
    CategoryLookup lookup;
    lookup.categories = ItemCategoryService(db).list();
    lookup.paths = category_full_names(lookup.categories);
    for (size_t i = 0; i < lookup.categories.size(); ++i) {
        lookup.by_path.emplace(lookup.paths[i], lookup.categories[i].id);
        lookup.by_id.emplace(lookup.categories[i].id, i);
    }
    return lookup;
}

} // namespace mirvel
