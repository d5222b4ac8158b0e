// generated — do not edit: produced by tools/codegen from schema/masterdata.json
#include "gen/unit.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"
#include "core/record_ops.h"

namespace mirvel::gen {

namespace {

UnitRow read_row(const Stmt& s) {
    UnitRow row;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.qty_decimals = s.i64(3);
    row.status = s.i64(4) != 0;
    row.version = s.i64(5);
    return row;
}

} // namespace

std::vector<UnitRow> UnitDao::list() const {
    std::vector<UnitRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, qty_decimals, status, version FROM unit WHERE is_deleted = 0 ORDER BY code;");
        while (s.step()) rows.push_back(read_row(s));
    });
    return rows;
}

std::optional<UnitRow> UnitDao::find(int64_t id) const {
    std::optional<UnitRow> found;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, qty_decimals, status, version FROM unit WHERE is_deleted = 0 AND id = ?;");
        s.bind(1, id);
        if (s.step()) found = read_row(s);
    });
    return found;
}

std::optional<UnitRow> UnitDao::find(sqlite3* conn, int64_t id) const {
    CachedStmt s = Db::cached(conn, "SELECT id, code, name, qty_decimals, status, version FROM unit WHERE is_deleted = 0 AND id = ?;");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return read_row(*s);
}

void UnitDao::insert(sqlite3* conn, UnitRow& row) const {
    row.id = next_id();
    row.version = 0;
    const AuditStamp stamp = audit_stamp();
    // Prepared once per run on the writer: imports insert thousands of rows.
    CachedStmt handle = Db::cached(conn, "INSERT INTO unit (id, code, name, qty_decimals, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, row.id);
    s.bind(2, row.code);
    s.bind(3, row.name);
    s.bind(4, row.qty_decimals);
    s.bind(5, row.status ? int64_t{1} : int64_t{0});
    s.bind(6, stamp.at).bind(7, stamp.user).bind(8, stamp.at).bind(9, stamp.user);
    s.run();
}

void UnitDao::update(sqlite3* conn, const UnitRow& row) const {
    const AuditStamp stamp = audit_stamp();
    CachedStmt handle = Db::cached(conn, "UPDATE unit SET code = ?, name = ?, qty_decimals = ?, status = ?, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt& s = *handle;
    s.bind(1, row.code);
    s.bind(2, row.name);
    s.bind(3, row.qty_decimals);
    s.bind(4, row.status ? int64_t{1} : int64_t{0});
    s.bind(5, stamp.at).bind(6, stamp.user).bind(7, row.id);
    s.run();
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void UnitDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, "unit", id); }

std::vector<UnitRow> UnitService::list() const { return dao_.list(); }

void UnitService::validate(const UnitRow& row) {
    if (row.code.empty()) throw AppError("INVALID_INPUT", "编码不能为空");
    if (row.name.empty()) throw AppError("INVALID_INPUT", "名称不能为空");
    if (row.qty_decimals < 0 || row.qty_decimals > 4) throw AppError("INVALID_INPUT", "数量小数位应在 0–4 之间");
}

void UnitService::check_texts(const UnitRow& row, const UnitRow* stored) {
    check_changed_text(row.code, stored ? &stored->code : nullptr, "编码", TextRule::code);
    check_changed_text(row.name, stored ? &stored->name : nullptr, "名称", TextRule::name);
}

void UnitService::trim_identifiers(UnitRow& row, const UnitRow* stored) {
    trim_changed_identifier(row.code, stored ? &stored->code : nullptr);
}

UnitRow UnitService::create(UnitRow row) {
    trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        check_texts(row, nullptr);
        ensure_unique_code(conn, "unit", "code", row.code, 0, "编码", nullptr);
        dao_.insert(conn, row);
        audit_write(conn, "create", "unit", row.id, row.code, "");
    });
    return row;
}

UnitRow UnitService::update(int64_t id, UnitRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        ensure_version(conn, "unit", id, expected_version);
        const std::optional<UnitRow> stored = dao_.find(conn, id);
        trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "unit", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        dao_.update(conn, row);
        // Live item rows show this row's name: they follow it in the same write.
        refresh_copied_text(conn, "item", "unit", "unit_id", id, row.name);
        audit_write(conn, "update", "unit", id, row.code, "");
        row.version = row_version(conn, "unit", id);
    });
    return row;
}

void UnitService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        // The code of the row whatever its state, for the audit row.
        std::string code;
        bool live = false;
        {
            Stmt s(conn, "SELECT code, is_deleted FROM unit WHERE id = ?;");
            s.bind(1, id);
            if (s.step()) {
                code = s.text(0);
                live = s.i64(1) == 0;
            }
        }
        // Refused with its own answer while records still use it.
        if (live) {
            Stmt s(conn, "SELECT 1 FROM item WHERE unit_id = ? AND is_deleted = 0 LIMIT 1;");
            s.bind(1, id);
            if (s.step()) throw AppError("UNIT_IN_USE", "计量单位已被商品使用，只能停用");
        }
        dao_.soft_delete(conn, id);
        audit_write(conn, "delete", "unit", id, code, "");
    });
}

} // namespace mirvel::gen
