// Opening receivables, payables and fund balances. Receivables and payables
// become open ar_ap_entry rows marked opening, without a document; fund
// balances replace fund_account.opening_cents of the accounts named. Each
// row gets at most one problem: the first check that fails.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/money.h"
#include "documents/doc_kinds.h"
#include "importexport/import_backup.h"
#include "importexport/opening_import.h"
#include "importexport/sheet_codes.h"
#include "masterdata/partner_keys.h"

namespace mirvel {

namespace {

// What a receivable import and a payable import differ in.
struct EntrySide {
    // Joined into the SQL text of live_partners, so it must be a fixed table name, and the table
    // needs id, code, name and is_deleted.
    const char* table;
    // Must equal the header opening_columns lists for the kind, since cells are fetched by this
    // name.
    const char* code_column;
    const char* partner_word;
    const char* doc_type;
    // 1 for money owed to the ledger's owner, -1 for money owed by it. business_blocker filters
    // ar_ap_entry by the same two values, so both places must agree.
    int64_t direction;
    const char* doc_no_prefix;
    PartnerSide side;
    const char* audit_entity;
    const char* audit_word;
};

constexpr EntrySide kReceivable{"customer", "客户编码", "客户", "OPENING_AR", 1, "期初应收-",
                                PartnerSide::customer, "opening_receivable", "应收"};
constexpr EntrySide kPayable{"supplier", "供应商编码", "供应商", "OPENING_AP", -1, "期初应付-",
                             PartnerSide::supplier, "opening_payable", "应付"};

struct PartnerRef {
    int64_t id = 0;
    std::string name;
};

struct AccountRef {
    int64_t id = 0;
    int64_t opening_cents = 0;  // as stored
    std::string code;           // as stored
};

struct Entry {
    int64_t partner_id = 0;
    std::string partner_name;
    int64_t amount_cents = 0;
    std::string biz_date;
    std::string due_date;
};

// Reads the whole partner table once, so each sheet row is matched in memory instead of by its own
// query. Deleted partners are left out, which makes a deleted code look the same as an unknown
// one.
CodeLookup<PartnerRef> live_partners(sqlite3* conn, const EntrySide& kind) {
    CodeLookup<PartnerRef> found;
    Stmt s(conn, std::string("SELECT id, code, name FROM ") + kind.table + " WHERE is_deleted = 0;");
    while (s.step()) found.add(s.text(1), PartnerRef{s.i64(0), s.text(2)});
    return found;
}

} // namespace

OpeningReport import_receivable_payable(Db& db, OpeningKind kind, const SheetTable& sheet, const ColumnMap& columns,
                                        std::string_view file_name, const std::filesystem::path& backup_dir) {
    const EntrySide& facts = kind == OpeningKind::receivable ? kReceivable : kPayable;
    ImportPhases phases(opening_key(kind) + " 期初");
    phases.rows(sheet.rows.size());
    OpeningReport report;
    std::vector<Entry> entries;
    std::string blocker;
    db.read([&](sqlite3* conn) {
        blocker = business_blocker(conn, kind);
        // Leaves only the lambda, with no row looked at; the function itself returns after the
        // read, once it sees the blocker.
        if (!blocker.empty()) return;
        const auto partners = live_partners(conn, facts);
        // Each partner's opening total, held to what one document may carry.
        std::unordered_map<int64_t, int64_t> partner_totals;
        for (const SheetRow& row : sheet.rows) {
            // A problem added here does not end the row's checks, but it still stops the import,
            // because any entry in report.errors returns before the backup.
            long_number_problems(row, columns, {facts.code_column}, report.errors);
            const std::string code = columns.cell(row, facts.code_column);
            const std::string amount = columns.cell(row, "金额（元）");
            const std::string biz_date = columns.cell(row, "业务日期");
            const std::string due_date = columns.cell(row, "到期日期");
            const auto problem = [&](const char* column, std::string reason) {
                report.errors.push_back(OpeningIssue{row.row, column, std::move(reason)});
            };
            const std::optional<PartnerRef> partner =
                named_live(partners, code, std::string(facts.partner_word) + "不存在或已删除：",
                           [&](std::string reason) { problem(facts.code_column, std::move(reason)); });
            // The running total and the entry both need the partner's id, so the row's other cells
            // are not checked without one.
            if (!partner) continue;
            int64_t cents = 0;
            // Parsing comes first because cents means nothing if it fails. Zero and negative
            // amounts are refused: the direction column carries the sign, and amount_cents stays
            // positive.
            if (!parse_signed_money(amount, cents) || cents <= 0) {
                problem("金额（元）", "应为大于 0 的金额，最多两位小数");
            } else if (cents > kMaxAmountCents || partner_totals[partner->id] > kMaxAmountCents - cents) {
                // The test subtracts instead of adding, so it cannot overflow: cents is already
                // known to lie between 1 and the bound. With a bound of 1000 and a total of 700, a
                // row of 400 is refused (700 > 600), while 300 passes (700 > 700 is false) and
                // fills the bound exactly.
                problem("金额（元）", kAmountOutOfRange);
            } else if (!valid_date(biz_date)) {
                problem("业务日期", "应为 YYYY-MM-DD");
            } else if (!date_within(biz_date, kFirstOpeningDate)) {
                problem("业务日期", date_range_text(kFirstOpeningDate));
            } else if (!due_date.empty() && !valid_date(due_date)) {
                // An empty due date skips both due-date checks and is stored as an empty string.
                problem("到期日期", "应为 YYYY-MM-DD，可留空");
            } else if (!due_date.empty() && !date_within(due_date, kFirstOpeningDate)) {
                problem("到期日期", date_range_text(kFirstOpeningDate));
            } else {
                // Only accepted rows count, so a refused row does not push the partner's later
                // rows over the bound.
                partner_totals[partner->id] += cents;
                entries.push_back(Entry{partner->id, partner->name, cents, biz_date, due_date});
            }
        }
    });
    phases.checked();
    if (!blocker.empty()) return opening_blocked(kind, blocker);
    if (!report.errors.empty()) return report;

    // Taken after every check, so a refused sheet costs no backup, and before the write
    // transaction, so a backup that throws leaves the ledger untouched.
    report.backup = backup_before_import(db, kind, backup_dir);
    phases.backed_up();
    const std::string audit_name = opening_audit_file_name(file_name, "期初.xlsx");
    // The result replaces the earlier blocker: empty when the entries were written, otherwise the
    // text found when the rule was asked again inside the transaction.
    blocker = write_unless_blocked(db, kind, [&](sqlite3* conn) {
        const AuditStamp stamp = audit_stamp();
        report.inserted = 0;
        for (const Entry& e : entries) {
            const int64_t id = next_id();
            const std::string key = partner_key_for_archive(conn, facts.side, e.partner_id, e.partner_name, true);
            // The fixed values make an unsettled entry without a document. opening = 1 matters
            // most: business_blocker refuses a second import of the same direction by it, while a
            // row with opening = 0 would block receivables and payables alike.
            CachedStmt s = Db::cached(conn,
                                      "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, "
                                      "partner_name, partner_key, biz_date, due_date, amount_cents, settled_cents, "
                                      "status, created_at, created_by, opening) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, "
                                      "?, 0, 'OPEN', ?, ?, 1);");
            // The number is built from the row's own id, so id 42 gives 期初应收-42 and no separate
            // counter is needed.
            s->bind(1, id).bind(2, facts.doc_no_prefix + std::to_string(id)).bind(3, facts.doc_type);
            s->bind(4, facts.direction).bind(5, e.partner_id).bind(6, e.partner_name).bind(7, key);
            s->bind(8, e.biz_date).bind(9, e.due_date).bind(10, e.amount_cents).bind(11, stamp.at).bind(12, stamp.user);
            s->run();
            ++report.inserted;
        }
        // Written on the same connection inside the transaction, so the audit row and the entries
        // are kept or dropped together.
        audit_write(conn, "import", facts.audit_entity, 0, audit_name,
                    std::string(facts.audit_word) + "期初导入 " + std::to_string(report.inserted) + " 条");
    });
    phases.written();
    // Business recorded between the check and the write ends here. The blocked report is a new
    // one, so the backup's name is not carried over.
    if (!blocker.empty()) return opening_blocked(kind, blocker);
    return report;
}

OpeningReport import_fund(Db& db, const SheetTable& sheet, const ColumnMap& columns, std::string_view file_name,
                          const std::filesystem::path& backup_dir) {
    ImportPhases phases("fund 期初");
    phases.rows(sheet.rows.size());
    OpeningReport report;
    std::vector<std::pair<AccountRef, int64_t>> updates;  // account, balance
    // Declared outside the read because the rows are checked after it has ended, unlike in
    // import_receivable_payable.
    CodeLookup<AccountRef> accounts;
    std::string blocker;
    db.read([&](sqlite3* conn) {
        blocker = business_blocker(conn, OpeningKind::fund);
        if (!blocker.empty()) return;
        Stmt s(conn, "SELECT id, code, opening_cents FROM fund_account WHERE is_deleted = 0;");
        while (s.step()) accounts.add(s.text(1), AccountRef{s.i64(0), s.i64(2), s.text(1)});
    });
    if (!blocker.empty()) return opening_blocked(OpeningKind::fund, blocker);
    std::unordered_map<int64_t, int32_t> seen;  // account id: its first row
    for (const SheetRow& row : sheet.rows) {
        long_number_problems(row, columns, {"账户编码"}, report.errors);
        const auto problem = [&](const char* column, std::string reason) {
            report.errors.push_back(OpeningIssue{row.row, column, std::move(reason)});
        };
        const std::optional<AccountRef> account =
            named_live(accounts, columns.cell(row, "账户编码"), "资金账户不存在或已删除：",
                       [&](std::string reason) { problem("账户编码", std::move(reason)); });
        if (!account) continue;
        int64_t cents = 0;
        // Negative and zero balances are accepted here, since a fund account may start overdrawn.
        if (!parse_signed_money(columns.cell(row, "期初余额（元）"), cents)) {
            problem("期初余额（元）", "应为金额，最多两位小数，可为负");
        } else if (!amount_in_range(cents) && cents != account->opening_cents) {
            // Past the bound only as the balance already stored.
            problem("期初余额（元）", kAmountOutOfRange);
        } else if (const auto [first, fresh] = seen.emplace(account->id, row.row); !fresh) {
            // emplace keeps the first row's number: if rows 3 and 7 name one account, row 7 is
            // reported as repeating row 3. This test is last in the chain, so a row refused for
            // its amount is never remembered as the first.
            problem("账户编码", "与第 " + std::to_string(first->second) + " 行重复");
        } else {
            // The account is copied along with its code, which the write needs for its error text.
            updates.emplace_back(*account, cents);
        }
    }
    phases.checked();
    if (!report.errors.empty()) return report;

    report.backup = backup_before_import(db, OpeningKind::fund, backup_dir);
    phases.backed_up();
    const std::string audit_name = opening_audit_file_name(file_name, "资金账户期初.xlsx");
    blocker = write_unless_blocked(db, OpeningKind::fund, [&](sqlite3* conn) {
        const AuditStamp stamp = audit_stamp();
        report.inserted = 0;
        for (const auto& [account, cents] : updates) {
            // The is_deleted condition makes an account deleted after the check match no row,
            // which the change count below then shows.
            CachedStmt s = Db::cached(conn,
                                      "UPDATE fund_account SET opening_cents = ?, updated_at = ?, updated_by = ? "
                                      "WHERE id = ? AND is_deleted = 0;");
            s->bind(1, cents).bind(2, stamp.at).bind(3, stamp.user).bind(4, account.id);
            // SQLite counts matched rows even when the values stay the same, so an unchanged
            // balance still gives 1. The count belongs to the latest statement, so nothing may run
            // on this connection before it is read.
            s->run();
            // An account deleted since the check: the whole import stops.
            if (sqlite3_changes(conn) != 1) throw AppError("NOT_FOUND", "资金账户不存在或已删除：" + account.code);
            ++report.inserted;
        }
        // More than a record: business_blocker looks for this action and entity to refuse a second
        // fund import, and the updates leave no other mark it checks. Changing either word here
        // means changing that query.
        audit_write(conn, "import", "opening_fund", 0, audit_name,
                    "资金账户期初导入 " + std::to_string(report.inserted) + " 个账户");
    });
    phases.written();
    if (!blocker.empty()) return opening_blocked(OpeningKind::fund, blocker);
    return report;
}

} // namespace mirvel
