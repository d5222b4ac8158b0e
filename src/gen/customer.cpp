// generated — do not edit: produced by tools/codegen from schema/masterdata.json
#include "gen/customer.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"
#include "core/record_ops.h"

namespace mirvel::gen {

namespace {

CustomerRow read_row(const Stmt& s) {
    CustomerRow row;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.contact = s.text(3);
    row.phone = s.text(4);
    row.tax_no = s.text(5);
    row.credit_limit_cents = s.i64(6);
    row.address = s.text(7);
    row.status = s.i64(8) != 0;
    row.version = s.i64(9);
    return row;
}

} // namespace

std::vector<CustomerRow> CustomerDao::list() const {
    std::vector<CustomerRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, contact, phone, tax_no, credit_limit_cents, address, status, version FROM customer WHERE is_deleted = 0 ORDER BY code;");
        while (s.step()) rows.push_back(read_row(s));
    });
    return rows;
}

std::optional<CustomerRow> CustomerDao::find(int64_t id) const {
    std::optional<CustomerRow> found;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, contact, phone, tax_no, credit_limit_cents, address, status, version FROM customer WHERE is_deleted = 0 AND id = ?;");
        s.bind(1, id);
        if (s.step()) found = read_row(s);
    });
    return found;
}

std::optional<CustomerRow> CustomerDao::find(sqlite3* conn, int64_t id) const {
    CachedStmt s = Db::cached(conn, "SELECT id, code, name, contact, phone, tax_no, credit_limit_cents, address, status, version FROM customer WHERE is_deleted = 0 AND id = ?;");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return read_row(*s);
}

void CustomerDao::insert(sqlite3* conn, CustomerRow& row) const {
    row.id = next_id();
    row.version = 0;
    const AuditStamp stamp = audit_stamp();
    // Prepared once per run on the writer: imports insert thousands of rows.
    CachedStmt handle = Db::cached(conn, "INSERT INTO customer (id, code, name, contact, phone, tax_no, credit_limit_cents, address, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, row.id);
    s.bind(2, row.code);
    s.bind(3, row.name);
    s.bind(4, row.contact);
    s.bind(5, row.phone);
    s.bind(6, row.tax_no);
    s.bind(7, row.credit_limit_cents);
    s.bind(8, row.address);
    s.bind(9, row.status ? int64_t{1} : int64_t{0});
    s.bind(10, stamp.at).bind(11, stamp.user).bind(12, stamp.at).bind(13, stamp.user);
    s.run();
}

void CustomerDao::update(sqlite3* conn, const CustomerRow& row) const {
    const AuditStamp stamp = audit_stamp();
    CachedStmt handle = Db::cached(conn, "UPDATE customer SET code = ?, name = ?, contact = ?, phone = ?, tax_no = ?, credit_limit_cents = ?, address = ?, status = ?, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt& s = *handle;
    s.bind(1, row.code);
    s.bind(2, row.name);
    s.bind(3, row.contact);
    s.bind(4, row.phone);
    s.bind(5, row.tax_no);
    s.bind(6, row.credit_limit_cents);
    s.bind(7, row.address);
    s.bind(8, row.status ? int64_t{1} : int64_t{0});
    s.bind(9, stamp.at).bind(10, stamp.user).bind(11, row.id);
    s.run();
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void CustomerDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, "customer", id); }

std::vector<CustomerRow> CustomerService::list() const { return dao_.list(); }

void CustomerService::validate(const CustomerRow& row) {
    if (row.code.empty()) throw AppError("INVALID_INPUT", "编码不能为空");
    if (row.name.empty()) throw AppError("INVALID_INPUT", "名称不能为空");
    if (row.credit_limit_cents < 0) throw AppError("INVALID_INPUT", "信用额度不能为负");
}

void CustomerService::check_texts(const CustomerRow& row, const CustomerRow* stored) {
    check_changed_text(row.code, stored ? &stored->code : nullptr, "编码", TextRule::code);
    check_changed_text(row.name, stored ? &stored->name : nullptr, "名称", TextRule::name);
    check_changed_text(row.contact, stored ? &stored->contact : nullptr, "联系人", TextRule::short_text);
    check_changed_text(row.phone, stored ? &stored->phone : nullptr, "电话", TextRule::short_text);
    check_changed_text(row.tax_no, stored ? &stored->tax_no : nullptr, "税号", TextRule::short_text);
    check_changed_text(row.address, stored ? &stored->address : nullptr, "地址", TextRule::long_text);
}

void CustomerService::trim_identifiers(CustomerRow& row, const CustomerRow* stored) {
    trim_changed_identifier(row.code, stored ? &stored->code : nullptr);
}

CustomerRow CustomerService::create(CustomerRow row) {
    trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        check_texts(row, nullptr);
        ensure_unique_code(conn, "customer", "code", row.code, 0, "编码", nullptr);
        dao_.insert(conn, row);
        audit_write(conn, "create", "customer", row.id, row.code, "");
    });
    return row;
}

CustomerRow CustomerService::update(int64_t id, CustomerRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        ensure_version(conn, "customer", id, expected_version);
        const std::optional<CustomerRow> stored = dao_.find(conn, id);
        trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "customer", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        dao_.update(conn, row);
        audit_write(conn, "update", "customer", id, row.code, "");
        row.version = row_version(conn, "customer", id);
    });
    return row;
}

void CustomerService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        const std::string code = stored_code(conn, "customer", id);
        dao_.soft_delete(conn, id);
        audit_write(conn, "delete", "customer", id, code, "");
    });
}

} // namespace mirvel::gen
