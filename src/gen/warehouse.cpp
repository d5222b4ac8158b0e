// generated — do not edit: produced by tools/codegen from schema/masterdata.json
#include "gen/warehouse.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"
#include "core/record_ops.h"

namespace mirvel::gen {

namespace {

WarehouseRow read_row(const Stmt& s) {
    WarehouseRow row;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.is_default = s.i64(3) != 0;
    row.status = s.i64(4) != 0;
    row.version = s.i64(5);
    return row;
}

} // namespace

std::vector<WarehouseRow> WarehouseDao::list() const {
    std::vector<WarehouseRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, is_default, status, version FROM warehouse WHERE is_deleted = 0 ORDER BY code;");
        while (s.step()) rows.push_back(read_row(s));
    });
    return rows;
}

std::optional<WarehouseRow> WarehouseDao::find(int64_t id) const {
    std::optional<WarehouseRow> found;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, is_default, status, version FROM warehouse WHERE is_deleted = 0 AND id = ?;");
        s.bind(1, id);
        if (s.step()) found = read_row(s);
    });
    return found;
}

std::optional<WarehouseRow> WarehouseDao::find(sqlite3* conn, int64_t id) const {
    CachedStmt s = Db::cached(conn, "SELECT id, code, name, is_default, status, version FROM warehouse WHERE is_deleted = 0 AND id = ?;");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return read_row(*s);
}

void WarehouseDao::insert(sqlite3* conn, WarehouseRow& row) const {
    row.id = next_id();
    row.version = 0;
    const AuditStamp stamp = audit_stamp();
    // Prepared once per run on the writer: imports insert thousands of rows.
    CachedStmt handle = Db::cached(conn, "INSERT INTO warehouse (id, code, name, is_default, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, row.id);
    s.bind(2, row.code);
    s.bind(3, row.name);
    s.bind(4, row.is_default ? int64_t{1} : int64_t{0});
    s.bind(5, row.status ? int64_t{1} : int64_t{0});
    s.bind(6, stamp.at).bind(7, stamp.user).bind(8, stamp.at).bind(9, stamp.user);
    s.run();
}

void WarehouseDao::update(sqlite3* conn, const WarehouseRow& row) const {
    const AuditStamp stamp = audit_stamp();
    CachedStmt handle = Db::cached(conn, "UPDATE warehouse SET code = ?, name = ?, is_default = ?, status = ?, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt& s = *handle;
    s.bind(1, row.code);
    s.bind(2, row.name);
    s.bind(3, row.is_default ? int64_t{1} : int64_t{0});
    s.bind(4, row.status ? int64_t{1} : int64_t{0});
    s.bind(5, stamp.at).bind(6, stamp.user).bind(7, row.id);
    s.run();
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void WarehouseDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, "warehouse", id); }

std::vector<WarehouseRow> WarehouseService::list() const { return dao_.list(); }

void WarehouseService::validate(const WarehouseRow& row) {
    if (row.code.empty()) throw AppError("INVALID_INPUT", "编码不能为空");
    if (row.name.empty()) throw AppError("INVALID_INPUT", "名称不能为空");
}

void WarehouseService::check_texts(const WarehouseRow& row, const WarehouseRow* stored) {
    check_changed_text(row.code, stored ? &stored->code : nullptr, "编码", TextRule::code);
    check_changed_text(row.name, stored ? &stored->name : nullptr, "名称", TextRule::name);
}

void WarehouseService::trim_identifiers(WarehouseRow& row, const WarehouseRow* stored) {
    trim_changed_identifier(row.code, stored ? &stored->code : nullptr);
}

WarehouseRow WarehouseService::create(WarehouseRow row) {
    trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        check_texts(row, nullptr);
        ensure_unique_code(conn, "warehouse", "code", row.code, 0, "编码", nullptr);
        dao_.insert(conn, row);
        audit_write(conn, "create", "warehouse", row.id, row.code, "");
    });
    return row;
}

WarehouseRow WarehouseService::update(int64_t id, WarehouseRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        ensure_version(conn, "warehouse", id, expected_version);
        const std::optional<WarehouseRow> stored = dao_.find(conn, id);
        trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "warehouse", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        dao_.update(conn, row);
        audit_write(conn, "update", "warehouse", id, row.code, "");
        row.version = row_version(conn, "warehouse", id);
    });
    return row;
}

void WarehouseService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        const std::string code = stored_code(conn, "warehouse", id);
        dao_.soft_delete(conn, id);
        audit_write(conn, "delete", "warehouse", id, code, "");
    });
}

} // namespace mirvel::gen
