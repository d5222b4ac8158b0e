/*
 * Saves, changes and deletes suppliers while keeping the partner row of each in step. Each
 * operation does its checks, the supplier write, the partner change and the audit entry in one
 * db_.write closure. The partner step comes after the supplier write, because it works from the
 * stored archive row. The backfill makes partner rows for live suppliers that have no map row.
 */
#include "masterdata/supplier_service.h"

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/record_ops.h"
#include "masterdata/partner_archive.h"
#include "masterdata/partner_records.h"

namespace mirvel {

gen::SupplierRow SupplierService::create(gen::SupplierRow row) {
    // Trimmed before validate, so a code of blanks alone is refused as empty.
    gen::SupplierService::trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        gen::SupplierService::check_texts(row, nullptr);
        ensure_unique_code(conn, "supplier", "code", row.code, 0, "编码", nullptr);
        gen::SupplierDao(db_).insert(conn, row);
        // 0 is raised as an error, so that create doesn't report success for a supplier without a
        // partner.
        if (ensure_partner_for_archive(conn, PartnerSide::supplier, row.id) == 0) {
            throw AppError("INTERNAL", "供应商的往来单位档案未能建立");
        }
        audit_write(conn, "create", "supplier", row.id, row.code, "");
    });
    return row;
}

gen::SupplierRow SupplierService::update(int64_t id, gen::SupplierRow row, std::optional<int64_t> expected_version) {
    validate(row);
    // The id argument wins over whatever id the row came with.
    row.id = id;
    db_.write([&](sqlite3* conn) {
        // Checked inside the write closure and before anything is changed, so a stale edit stops
        // here.
        ensure_version(conn, "supplier", id, expected_version);
        const gen::SupplierDao dao(db_);
        const std::optional<gen::SupplierRow> stored = dao.find(conn, id);
        gen::SupplierService::trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        gen::SupplierService::check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "supplier", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        dao.update(conn, row);
        rename_partner_of_archive(conn, PartnerSide::supplier, id, row.name);
        audit_write(conn, "update", "supplier", id, row.code, "");
        // Read back after the update, so the caller holds the version its next edit must send.
        row.version = row_version(conn, "supplier", id);
    });
    return row;
}

void SupplierService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        // Read before the delete, for the audit entry.
        const std::string code = stored_code(conn, "supplier", id);
        gen::SupplierDao(db_).soft_delete(conn, id);
        // Must follow the soft delete: until then this supplier would itself count as a live
        // record reaching the partner row and keep it alive.
        retire_partner_of_archive(conn, PartnerSide::supplier, id);
        audit_write(conn, "delete", "supplier", id, code, "");
    });
}

int64_t backfill_supplier_partners(sqlite3* conn) {
    // The ids are gathered first and the query is closed with its block, since the loop below adds
    // to the map table it reads.
    std::vector<int64_t> missing;
    {
        Stmt s(conn,
               "SELECT s.id FROM supplier s WHERE s.is_deleted = 0 AND NOT EXISTS (SELECT 1 FROM partner_legacy_map m "
               "WHERE m.side = 'supplier' AND m.legacy_id = s.id) ORDER BY s.id;");
        while (s.step()) missing.push_back(s.i64(0));
    }
    int64_t made = 0;
    for (int64_t id : missing) {
        // A supplier that yields 0 is left out of the count and found again by the next run.
        if (ensure_partner_for_archive(conn, PartnerSide::supplier, id) > 0) ++made;
    }
    return made;
}

} // namespace mirvel
