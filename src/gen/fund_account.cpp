// generated — do not edit: produced by tools/codegen from schema/masterdata.json
#include "gen/fund_account.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"
#include "core/record_ops.h"

namespace mirvel::gen {

namespace {

FundAccountRow read_row(const Stmt& s) {
    FundAccountRow row;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.kind = s.text(3);
    row.account_no = s.text(4);
    row.bank_name = s.text(5);
    row.opening_cents = s.i64(6);
    row.sort_order = s.i64(7);
    row.status = s.i64(8) != 0;
    row.version = s.i64(9);
    return row;
}

// Values past their bounds are refused, except one sent back exactly as
// stored (id 0: a new row, nothing stored).
void check_bounds(sqlite3* conn, const FundAccountRow& row, int64_t id) {
    if ((row.opening_cents < -100000000000000LL || row.opening_cents > 100000000000000LL) &&
        !stored_value_is(conn, "fund_account", "opening_cents", id, row.opening_cents)) {
        throw AppError("INVALID_INPUT", "金额超出允许范围");
    }
}

} // namespace

std::vector<FundAccountRow> FundAccountDao::list() const {
    std::vector<FundAccountRow> rows;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, kind, account_no, bank_name, opening_cents, sort_order, status, version FROM fund_account WHERE is_deleted = 0 ORDER BY sort_order, id;");
        while (s.step()) rows.push_back(read_row(s));
    });
    return rows;
}

std::optional<FundAccountRow> FundAccountDao::find(int64_t id) const {
    std::optional<FundAccountRow> found;
    db_.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT id, code, name, kind, account_no, bank_name, opening_cents, sort_order, status, version FROM fund_account WHERE is_deleted = 0 AND id = ?;");
        s.bind(1, id);
        if (s.step()) found = read_row(s);
    });
    return found;
}

std::optional<FundAccountRow> FundAccountDao::find(sqlite3* conn, int64_t id) const {
    CachedStmt s = Db::cached(conn, "SELECT id, code, name, kind, account_no, bank_name, opening_cents, sort_order, status, version FROM fund_account WHERE is_deleted = 0 AND id = ?;");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return read_row(*s);
}

void FundAccountDao::insert(sqlite3* conn, FundAccountRow& row) const {
    row.id = next_id();
    row.version = 0;
    const AuditStamp stamp = audit_stamp();
    // Prepared once per run on the writer: imports insert thousands of rows.
    CachedStmt handle = Db::cached(conn, "INSERT INTO fund_account (id, code, name, kind, account_no, bank_name, opening_cents, sort_order, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
    Stmt& s = *handle;
    s.bind(1, row.id);
    s.bind(2, row.code);
    s.bind(3, row.name);
    s.bind(4, row.kind);
    s.bind(5, row.account_no);
    s.bind(6, row.bank_name);
    s.bind(7, row.opening_cents);
    s.bind(8, row.sort_order);
    s.bind(9, row.status ? int64_t{1} : int64_t{0});
    s.bind(10, stamp.at).bind(11, stamp.user).bind(12, stamp.at).bind(13, stamp.user);
    s.run();
}

void FundAccountDao::update(sqlite3* conn, const FundAccountRow& row) const {
    const AuditStamp stamp = audit_stamp();
    CachedStmt handle = Db::cached(conn, "UPDATE fund_account SET code = ?, name = ?, kind = ?, account_no = ?, bank_name = ?, opening_cents = ?, sort_order = ?, status = ?, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt& s = *handle;
    s.bind(1, row.code);
    s.bind(2, row.name);
    s.bind(3, row.kind);
    s.bind(4, row.account_no);
    s.bind(5, row.bank_name);
    s.bind(6, row.opening_cents);
    s.bind(7, row.sort_order);
    s.bind(8, row.status ? int64_t{1} : int64_t{0});
    s.bind(9, stamp.at).bind(10, stamp.user).bind(11, row.id);
    s.run();
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void FundAccountDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, "fund_account", id); }

std::vector<FundAccountRow> FundAccountService::list() const { return dao_.list(); }

void FundAccountService::validate(const FundAccountRow& row) {
    if (row.code.empty()) throw AppError("INVALID_INPUT", "编码不能为空");
    if (row.name.empty()) throw AppError("INVALID_INPUT", "名称不能为空");
    if (row.kind.empty()) throw AppError("INVALID_INPUT", "类型（CASH/BANK/WECHAT/ALIPAY/OTHER）不能为空");
    if (row.kind != "CASH" && row.kind != "BANK" && row.kind != "WECHAT" && row.kind != "ALIPAY" && row.kind != "OTHER") {
        throw AppError("INVALID_INPUT", "类型只能是 CASH、BANK、WECHAT、ALIPAY 或 OTHER");
    }
}

void FundAccountService::check_texts(const FundAccountRow& row, const FundAccountRow* stored) {
    check_changed_text(row.code, stored ? &stored->code : nullptr, "编码", TextRule::code);
    check_changed_text(row.name, stored ? &stored->name : nullptr, "名称", TextRule::name);
    check_changed_text(row.account_no, stored ? &stored->account_no : nullptr, "账号", TextRule::short_text);
    check_changed_text(row.bank_name, stored ? &stored->bank_name : nullptr, "开户行", TextRule::short_text);
}

void FundAccountService::trim_identifiers(FundAccountRow& row, const FundAccountRow* stored) {
    trim_changed_identifier(row.code, stored ? &stored->code : nullptr);
}

FundAccountRow FundAccountService::create(FundAccountRow row) {
    trim_identifiers(row, nullptr);
    validate(row);
    db_.write([&](sqlite3* conn) {
        check_bounds(conn, row, 0);
        check_texts(row, nullptr);
        ensure_unique_code(conn, "fund_account", "code", row.code, 0, "编码", nullptr);
        ensure_unique(conn, "fund_account", "name", row.name, 0, "名称");
        dao_.insert(conn, row);
        audit_write(conn, "create", "fund_account", row.id, row.code, "");
    });
    return row;
}

FundAccountRow FundAccountService::update(int64_t id, FundAccountRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        ensure_version(conn, "fund_account", id, expected_version);
        check_bounds(conn, row, id);
        const std::optional<FundAccountRow> stored = dao_.find(conn, id);
        trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "fund_account", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        ensure_unique(conn, "fund_account", "name", row.name, id, "名称");
        dao_.update(conn, row);
        audit_write(conn, "update", "fund_account", id, row.code, "");
        row.version = row_version(conn, "fund_account", id);
    });
    return row;
}

void FundAccountService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        // The code of the row whatever its state, for the audit row.
        std::string code;
        bool live = false;
        {
            Stmt s(conn, "SELECT code, is_deleted FROM fund_account WHERE id = ?;");
            s.bind(1, id);
            if (s.step()) {
                code = s.text(0);
                live = s.i64(1) == 0;
            }
        }
        // Refused with its own answer while records still use it.
        if (live) {
            Stmt s(conn, "SELECT 1 FROM settlement WHERE account_id = ? LIMIT 1;");
            s.bind(1, id);
            if (s.step()) throw AppError("ACCOUNT_IN_USE", "账户已被收付款单引用，只能停用");
        }
        dao_.soft_delete(conn, id);
        audit_write(conn, "delete", "fund_account", id, code, "");
    });
}

} // namespace mirvel::gen
