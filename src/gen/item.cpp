// generated — do not edit: produced by tools/codegen from schema/masterdata.json
#include "gen/item.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"
#include "core/record_ops.h"

namespace mirvel::gen {

namespace {

ItemRow read_row(const Stmt& s) {
    ItemRow row;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.spec = s.text(3);
    row.barcode = s.text(4);
    row.unit = s.text(5);
    row.unit_id = s.i64(6);
    row.category_id = s.i64(7);
    row.tax_rate_bp = s.i64(8);
    row.status = s.i64(9) != 0;
    row.version = s.i64(10);
    return row;
}

// Replaces `text` with the referenced row's column. Reference 0 keeps the
// text as it came; a missing or deleted row is refused; a disabled one is not.
void sync_reference(sqlite3* conn, int64_t ref_id, const char* table, const char* column,
                    std::string& text, const char* label) {
    if (ref_id == 0) return;
    std::string sql = "SELECT ";
    sql.append(column).append(" FROM ").append(table).append(" WHERE id = ? AND is_deleted = 0;");
    Stmt s(conn, sql);
    s.bind(1, ref_id);
    if (!s.step()) throw AppError("NOT_FOUND", std::string(label) + "不存在");
    text = s.text(0);
}

} // namespace

std::vector<ItemRow> ItemDao::list() const {
    std::vector<ItemRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, spec, barcode, unit, unit_id, category_id, tax_rate_bp, status, version FROM item WHERE is_deleted = 0 ORDER BY code;");
        while (s.step()) rows.push_back(read_row(s));
    });
    return rows;
}

std::optional<ItemRow> ItemDao::find(int64_t id) const {
    std::optional<ItemRow> found;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, spec, barcode, unit, unit_id, category_id, tax_rate_bp, status, version FROM item WHERE is_deleted = 0 AND id = ?;");
        s.bind(1, id);
        if (s.step()) found = read_row(s);
    });
    return found;
}

std::optional<ItemRow> ItemDao::find(sqlite3* conn, int64_t id) const {
    CachedStmt s = Db::cached(conn, "SELECT id, code, name, spec, barcode, unit, unit_id, category_id, tax_rate_bp, status, version FROM item WHERE is_deleted = 0 AND id = ?;");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return read_row(*s);
}

void ItemDao::insert(sqlite3* conn, ItemRow& row) const {
    row.id = next_id();
    row.version = 0;
    const AuditStamp stamp = audit_stamp();
    // Prepared once per run on the writer: imports insert thousands of rows.
    CachedStmt handle = Db::cached(conn, "INSERT INTO item (id, code, name, spec, barcode, unit, unit_id, category_id, tax_rate_bp, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, row.id);
    s.bind(2, row.code);
    s.bind(3, row.name);
    s.bind(4, row.spec);
    s.bind(5, row.barcode);
    s.bind(6, row.unit);
    s.bind(7, row.unit_id);
    s.bind(8, row.category_id);
    s.bind(9, row.tax_rate_bp);
    s.bind(10, row.status ? int64_t{1} : int64_t{0});
    s.bind(11, stamp.at).bind(12, stamp.user).bind(13, stamp.at).bind(14, stamp.user);
    s.run();
}

void ItemDao::update(sqlite3* conn, const ItemRow& row) const {
    const AuditStamp stamp = audit_stamp();
    CachedStmt handle = Db::cached(conn, "UPDATE item SET code = ?, name = ?, spec = ?, barcode = ?, unit = ?, unit_id = ?, category_id = ?, tax_rate_bp = ?, status = ?, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt& s = *handle;
    s.bind(1, row.code);
    s.bind(2, row.name);
    s.bind(3, row.spec);
    s.bind(4, row.barcode);
    s.bind(5, row.unit);
    s.bind(6, row.unit_id);
    s.bind(7, row.category_id);
    s.bind(8, row.tax_rate_bp);
    s.bind(9, row.status ? int64_t{1} : int64_t{0});
    s.bind(10, stamp.at).bind(11, stamp.user).bind(12, row.id);
    s.run();
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void ItemDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, "item", id); }

std::vector<ItemRow> ItemService::list() const { return dao_.list(); }

void ItemService::validate(const ItemRow& row) {
    if (row.code.empty()) throw AppError("INVALID_INPUT", "编码不能为空");
    if (row.name.empty()) throw AppError("INVALID_INPUT", "名称不能为空");
    if (row.tax_rate_bp < 0 || row.tax_rate_bp > 10000) throw AppError("INVALID_INPUT", "税率（万分比）应在 0–10000 之间");
}

void ItemService::check_texts(const ItemRow& row, const ItemRow* stored) {
    check_changed_text(row.code, stored ? &stored->code : nullptr, "编码", TextRule::code);
    check_changed_text(row.name, stored ? &stored->name : nullptr, "名称", TextRule::name);
    check_changed_text(row.spec, stored ? &stored->spec : nullptr, "规格", TextRule::long_text);
    check_changed_text(row.barcode, stored ? &stored->barcode : nullptr, "条码", TextRule::barcode);
    check_changed_text(row.unit, stored ? &stored->unit : nullptr, "单位", TextRule::name);
}

void ItemService::trim_identifiers(ItemRow& row, const ItemRow* stored) {
    trim_changed_identifier(row.code, stored ? &stored->code : nullptr);
    trim_changed_identifier(row.barcode, stored ? &stored->barcode : nullptr);
}

ItemRow ItemService::create(ItemRow row) {
    trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        sync_reference(conn, row.unit_id, "unit", "name", row.unit, "计量单位");
        check_texts(row, nullptr);
        ensure_unique_code(conn, "item", "code", row.code, 0, "编码", nullptr);
        if (!row.barcode.empty()) {
            ensure_unique_code(conn, "item", "barcode", row.barcode, 0, "条码", nullptr);
            ensure_unique_owned_code(conn, "item_barcode", "barcode", "item_id", row.barcode, 0, "条码", nullptr);
        }
        dao_.insert(conn, row);
        // The list's primary row follows the field in the same write.
        set_listed_primary(conn, "item_barcode", "barcode", "item_id", row.id, row.barcode);
        audit_write(conn, "create", "item", row.id, row.code, "");
    });
    return row;
}

ItemRow ItemService::update(int64_t id, ItemRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        ensure_version(conn, "item", id, expected_version);
        sync_reference(conn, row.unit_id, "unit", "name", row.unit, "计量单位");
        const std::optional<ItemRow> stored = dao_.find(conn, id);
        trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "item", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        if (!row.barcode.empty()) {
            ensure_unique_code(conn, "item", "barcode", row.barcode, id, "条码", stored ? &stored->barcode : nullptr);
            ensure_unique_owned_code(conn, "item_barcode", "barcode", "item_id", row.barcode, id, "条码", stored ? &stored->barcode : nullptr);
        }
        dao_.update(conn, row);
        // The list's primary row follows the field in the same write.
        set_listed_primary(conn, "item_barcode", "barcode", "item_id", id, row.barcode);
        audit_write(conn, "update", "item", id, row.code, "");
        row.version = row_version(conn, "item", id);
    });
    return row;
}

void ItemService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        const std::string code = stored_code(conn, "item", id);
        dao_.soft_delete(conn, id);
        audit_write(conn, "delete", "item", id, code, "");
    });
}

} // namespace mirvel::gen
