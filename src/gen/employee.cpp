// generated — do not edit: produced by tools/codegen from schema/masterdata.json
#include "gen/employee.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"
#include "core/record_ops.h"

namespace mirvel::gen {

namespace {

EmployeeRow read_row(const Stmt& s) {
    EmployeeRow row;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.phone = s.text(3);
    row.department = s.text(4);
    row.position = s.text(5);
    row.user_id = s.i64(6);
    row.status = s.i64(7) != 0;
    row.version = s.i64(8);
    return row;
}

} // namespace

std::vector<EmployeeRow> EmployeeDao::list() const {
    std::vector<EmployeeRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, phone, department, position, user_id, status, version FROM employee WHERE is_deleted = 0 ORDER BY code;");
        while (s.step()) rows.push_back(read_row(s));
    });
    return rows;
}

std::optional<EmployeeRow> EmployeeDao::find(int64_t id) const {
    std::optional<EmployeeRow> found;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, phone, department, position, user_id, status, version FROM employee WHERE is_deleted = 0 AND id = ?;");
        s.bind(1, id);
        if (s.step()) found = read_row(s);
    });
    return found;
}

std::optional<EmployeeRow> EmployeeDao::find(sqlite3* conn, int64_t id) const {
    CachedStmt s = Db::cached(conn, "SELECT id, code, name, phone, department, position, user_id, status, version FROM employee WHERE is_deleted = 0 AND id = ?;");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return read_row(*s);
}

void EmployeeDao::insert(sqlite3* conn, EmployeeRow& row) const {
    row.id = next_id();
    row.version = 0;
    const AuditStamp stamp = audit_stamp();
    // Prepared once per run on the writer: imports insert thousands of rows.
    CachedStmt handle = Db::cached(conn, "INSERT INTO employee (id, code, name, phone, department, position, user_id, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, row.id);
    s.bind(2, row.code);
    s.bind(3, row.name);
    s.bind(4, row.phone);
    s.bind(5, row.department);
    s.bind(6, row.position);
    s.bind(7, row.user_id);
    s.bind(8, row.status ? int64_t{1} : int64_t{0});
    s.bind(9, stamp.at).bind(10, stamp.user).bind(11, stamp.at).bind(12, stamp.user);
    s.run();
}

void EmployeeDao::update(sqlite3* conn, const EmployeeRow& row) const {
    const AuditStamp stamp = audit_stamp();
    CachedStmt handle = Db::cached(conn, "UPDATE employee SET code = ?, name = ?, phone = ?, department = ?, position = ?, user_id = ?, status = ?, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt& s = *handle;
    s.bind(1, row.code);
    s.bind(2, row.name);
    s.bind(3, row.phone);
    s.bind(4, row.department);
    s.bind(5, row.position);
    s.bind(6, row.user_id);
    s.bind(7, row.status ? int64_t{1} : int64_t{0});
    s.bind(8, stamp.at).bind(9, stamp.user).bind(10, row.id);
    s.run();
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void EmployeeDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, "employee", id); }

std::vector<EmployeeRow> EmployeeService::list() const { return dao_.list(); }

void EmployeeService::validate(const EmployeeRow& row) {
    if (row.code.empty()) throw AppError("INVALID_INPUT", "工号不能为空");
    if (row.name.empty()) throw AppError("INVALID_INPUT", "姓名不能为空");
}

void EmployeeService::check_texts(const EmployeeRow& row, const EmployeeRow* stored) {
    check_changed_text(row.code, stored ? &stored->code : nullptr, "工号", TextRule::code);
    check_changed_text(row.name, stored ? &stored->name : nullptr, "姓名", TextRule::name);
    check_changed_text(row.phone, stored ? &stored->phone : nullptr, "电话", TextRule::short_text);
    check_changed_text(row.department, stored ? &stored->department : nullptr, "部门", TextRule::long_text);
    check_changed_text(row.position, stored ? &stored->position : nullptr, "职位", TextRule::long_text);
}

void EmployeeService::trim_identifiers(EmployeeRow& row, const EmployeeRow* stored) {
    trim_changed_identifier(row.code, stored ? &stored->code : nullptr);
}

EmployeeRow EmployeeService::create(EmployeeRow row) {
    trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        check_texts(row, nullptr);
        ensure_unique_code(conn, "employee", "code", row.code, 0, "工号", nullptr);
        dao_.insert(conn, row);
        audit_write(conn, "create", "employee", row.id, row.code, "");
    });
    return row;
}

EmployeeRow EmployeeService::update(int64_t id, EmployeeRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        ensure_version(conn, "employee", id, expected_version);
        const std::optional<EmployeeRow> stored = dao_.find(conn, id);
        trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "employee", "code", row.code, id, "工号", stored ? &stored->code : nullptr);
        dao_.update(conn, row);
        audit_write(conn, "update", "employee", id, row.code, "");
        row.version = row_version(conn, "employee", id);
    });
    return row;
}

void EmployeeService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        const std::string code = stored_code(conn, "employee", id);
        dao_.soft_delete(conn, id);
        audit_write(conn, "delete", "employee", id, code, "");
    });
}

} // namespace mirvel::gen
