/*
 * Links archive rows to partner rows and creates the missing ones. The two sides are tied
 * differently: a customer's partner row has the customer's own id and the customer flag, while a
 * supplier's has a generated id recorded in partner_legacy_map. Lookup starts from that tie and
 * then follows merged_into; creation tries the lookup first, copies the archive row and, for a
 * supplier, writes the map row after the partner row. A failed insert starts the attempt over, and
 * after the last one the caller gets 0.
 */
#include "masterdata/partner_records.h"

#include <string>

#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"

namespace mirvel {

namespace {

// Bounds the walk in follow_merged, which keeps no list of visited rows and would otherwise never
// leave a cycle.
constexpr int kMaxMergeLinks = 32;
constexpr int kCreateAttempts = 3;

// Looks at deleted and merged rows too, so a code they hold isn't given out again.
bool partner_code_taken(sqlite3* conn, const std::string& code) {
    CachedStmt s_handle = Db::cached(conn, "SELECT 1 FROM partner WHERE code = ?;");
    Stmt& s = *s_handle;
    s.bind(1, code);
    return s.step();
}

// The archive code when free, else the code with the suffix appended once or
// more. After eight taken candidates the ninth is returned untested; an insert
// that then fails simply ends the creation attempt.
std::string unique_partner_code(sqlite3* conn, const std::string& code, const std::string& suffix) {
    // For customer 12 with code "A01": "A01" if free, then "A01-C12", then "A01-C12-C12". The
    // archive id in the suffix keeps two records that share a code apart.
    if (!partner_code_taken(conn, code)) return code;
    std::string candidate = code + suffix;
    for (int i = 0; i < 8; ++i) {
        if (!partner_code_taken(conn, candidate)) return candidate;
        candidate += suffix;
    }
    return candidate;
}

// Runs an insert whose failure only ends the current creation attempt.
bool try_insert(Stmt& insert) {
    try {
        insert.run();
        return true;
    } catch (const AppError& e) {
        // Only a failed database step may be retried; any other error would be hidden by the loop
        // and goes on to the caller.
        if (e.code() != "DB_STEP") throw;
        return false;
    }
}

// Looks up, reads and inserts anew in each attempt, so a partner row that exists by then is
// returned instead of made twice.
int64_t ensure_customer_partner(sqlite3* conn, int64_t customer_id) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const int64_t found = find_partner_for_archive(conn, PartnerSide::customer, customer_id);
        if (found >= 1) return found;

        CachedStmt read_handle = Db::cached(conn,
                  "SELECT code, name, contact, phone, address, tax_no, credit_limit_cents, status, is_deleted, "
                  "created_at, created_by, updated_at, updated_by FROM customer WHERE id = ?;");
        Stmt& read = *read_handle;
        read.bind(1, customer_id);
        // Without an archive row there is nothing to copy, and another attempt would find the
        // same, so this ends at once.
        if (!read.step()) return 0;
        const std::string code =
            unique_partner_code(conn, read.text(0), "-C" + std::to_string(customer_id));

        CachedStmt insert_handle = Db::cached(conn,
                    "INSERT INTO partner (id, code, name, contact, phone, address, tax_no, is_customer, "
                    "is_supplier, credit_limit_cents, credit_days, merged_into, status, is_deleted, origin, "
                    "created_at, created_by, updated_at, updated_by) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, 1, 0, ?, 0, 0, ?, ?, 'AUTO_ARCHIVE', ?, ?, ?, ?);");
        Stmt& insert = *insert_handle;
        // The partner must take the customer's id: find_partner_for_archive looks for a customer's
        // row under that id and has no map to consult. From parameter 3 on, parameter n takes
        // column n - 2 of the read row, so a column added to one statement shifts the other.
        insert.bind(1, customer_id).bind(2, code).bind(3, read.text(1)).bind(4, read.text(2));
        insert.bind(5, read.text(3)).bind(6, read.text(4)).bind(7, read.text(5)).bind(8, read.i64(6));
        insert.bind(9, read.i64(7)).bind(10, read.i64(8)).bind(11, read.text(9)).bind(12, read.text(10));
        insert.bind(13, read.text(11)).bind(14, read.text(12));
        if (try_insert(insert)) return customer_id;
    }
    // Every attempt failed; callers must test for 0.
    return 0;
}

int64_t ensure_supplier_partner(sqlite3* conn, int64_t supplier_id) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const int64_t found = find_partner_for_archive(conn, PartnerSide::supplier, supplier_id);
        if (found >= 1) return found;

        CachedStmt read_handle = Db::cached(conn,
                  "SELECT code, name, contact, phone, address, tax_no, status, is_deleted, created_at, "
                  "created_by, updated_at, updated_by FROM supplier WHERE id = ?;");
        Stmt& read = *read_handle;
        read.bind(1, supplier_id);
        if (!read.step()) return 0;
        // Kept apart from `code`, because the map row records both the supplier's own code and the
        // partner's, which may have a suffix.
        const std::string supplier_code = read.text(0);

        // From the id generator, never "largest id + 1": that could be the id
        // of a customer made in the same millisecond, whose partner row takes
        // the customer's id.
        const int64_t new_id = next_id();
        const std::string code =
            unique_partner_code(conn, supplier_code, "-S" + std::to_string(supplier_id));

        CachedStmt insert_handle = Db::cached(conn,
                    "INSERT INTO partner (id, code, name, contact, phone, address, tax_no, is_customer, "
                    "is_supplier, credit_limit_cents, credit_days, merged_into, status, is_deleted, origin, "
                    "created_at, created_by, updated_at, updated_by) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 1, 0, 0, 0, ?, ?, 'AUTO_ARCHIVE', ?, ?, ?, ?);");
        Stmt& insert = *insert_handle;
        // Status and is_deleted are copied from the archive row, so a deleted supplier gets a
        // partner row that is deleted from the start.
        insert.bind(1, new_id).bind(2, code).bind(3, read.text(1)).bind(4, read.text(2));
        insert.bind(5, read.text(3)).bind(6, read.text(4)).bind(7, read.text(5)).bind(8, read.i64(6));
        insert.bind(9, read.i64(7)).bind(10, read.text(8)).bind(11, read.text(9));
        insert.bind(12, read.text(10)).bind(13, read.text(11));
        // The next round draws a new id and picks the code again, so a clash on either can clear.
        if (!try_insert(insert)) continue;

        // OR IGNORE leaves an existing map row as it is. Whether this row or an older one counts
        // is therefore not known from the insert, and the map is read back to find out.
        CachedStmt map_handle = Db::cached(conn,
                 "INSERT OR IGNORE INTO partner_legacy_map (side, legacy_id, partner_id, legacy_code, "
                 "partner_code, created_at) VALUES ('supplier', ?, ?, ?, ?, datetime('now', 'localtime'));");
        Stmt& map = *map_handle;
        map.bind(1, supplier_id).bind(2, new_id).bind(3, supplier_code).bind(4, code);
        map.run();

        CachedStmt back_handle = Db::cached(conn, "SELECT partner_id FROM partner_legacy_map WHERE side = 'supplier' AND legacy_id = ?;");
        Stmt& back = *back_handle;
        back.bind(1, supplier_id);
        if (!back.step()) continue;
        const int64_t mapped = back.i64(0);
        if (mapped == new_id) return new_id;
        // The supplier was mapped already: drop the row made in vain.
        CachedStmt drop_handle = Db::cached(conn,
                  "DELETE FROM partner WHERE id = ? AND NOT EXISTS( SELECT 1 FROM partner_legacy_map WHERE "
                  "partner_id = ?);");
        // The NOT EXISTS test needs the new id a second time: the row goes only while no map row
        // points to it.
        Stmt& drop = *drop_handle;
        drop.bind(1, new_id).bind(2, new_id);
        drop.run();
        return mapped;
    }
    return 0;
}

} // namespace

// With 12 merged into 15 and 15 into 40, the third read finds no further link at 40 and returns
// it.
int64_t follow_merged(sqlite3* conn, int64_t id) {
    if (id <= 0) return id;
    int64_t current = id;
    for (int links = 0; links < kMaxMergeLinks; ++links) {
        CachedStmt s_handle = Db::cached(conn, "SELECT merged_into FROM partner WHERE id = ?;");
        Stmt& s = *s_handle;
        s.bind(1, current);
        if (!s.step()) return current;
        const int64_t next = s.i64(0);
        // 0 marks a row that was not merged; a row pointing to itself ends the walk as well,
        // instead of using up all the links.
        if (next <= 0 || next == current) return current;
        current = next;
    }
    return current;
}

// A customer row that lost its customer flag is no longer found, even though the id exists. The
// supplier query joins partner, so a map row whose partner is gone counts as no partner. Deleted
// partner rows are found on both sides.
int64_t find_partner_for_archive(sqlite3* conn, PartnerSide side, int64_t archive_id) {
    if (archive_id <= 0) return 0;
    const char* sql = side == PartnerSide::customer
                          ? "SELECT id FROM partner WHERE id = ? AND is_customer = 1;"
                          : "SELECT m.partner_id FROM partner_legacy_map m JOIN partner p ON p.id = m.partner_id "
                            "WHERE m.side = 'supplier' AND m.legacy_id = ?;";
    CachedStmt s_handle = Db::cached(conn, sql);
    Stmt& s = *s_handle;
    s.bind(1, archive_id);
    if (!s.step()) return 0;
    return follow_merged(conn, s.i64(0));
}

int64_t ensure_partner_for_archive(sqlite3* conn, PartnerSide side, int64_t archive_id) {
    if (archive_id <= 0) return 0;
    return side == PartnerSide::customer ? ensure_customer_partner(conn, archive_id)
                                         : ensure_supplier_partner(conn, archive_id);
}

// The ids are taken as they are, with no merges followed, so the caller must pass each merged row
// itself. One id may stand for a customer and for suppliers, hence both updates for each. An id
// listed twice raises the version twice.
void raise_archive_versions(sqlite3* conn, const std::vector<int64_t>& partner_ids) {
    for (int64_t id : partner_ids) {
        // A customer's own partner row carries the customer's id.
        CachedStmt c = Db::cached(conn,
                                  "UPDATE customer SET version = version + 1 WHERE id = ? AND is_deleted = 0 AND "
                                  "EXISTS (SELECT 1 FROM partner p WHERE p.id = customer.id AND p.is_customer = 1);");
        c->bind(1, id);
        c->run();
        CachedStmt s = Db::cached(conn,
                                  "UPDATE supplier SET version = version + 1 WHERE is_deleted = 0 AND id IN (SELECT "
                                  "legacy_id FROM partner_legacy_map WHERE side = 'supplier' AND partner_id = ?);");
        s->bind(1, id);
        s->run();
    }
}

} // namespace mirvel
