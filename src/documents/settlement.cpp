// Settlement creation, reversal and listing, with the numbering and the
// allocation writer they share. The fund ledger queries over the same rows
// live in fund_ledger.cpp.
#include "documents/settlement.h"

#include <climits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/money.h"
#include "core/sql_where.h"
#include "core/text_rules.h"
#include "documents/doc_kinds.h"
#include "documents/request_ids.h"
#include "masterdata/partner_keys.h"

namespace mirvel {

namespace {

constexpr std::string_view kMethods[] = {"CASH", "BANK", "WECHAT", "ALIPAY", "OTHER"};

// read_settlement reads these by position, so a change of order or a new column must be made in
// both places.
constexpr const char* kSettlementColumns =
    "id, settle_no, direction, partner_key, partner_name, amount_cents, settled_on, reverses_id, note, account_id, "
    "method, operator";

[[noreturn]] void invalid(const std::string& message) { throw AppError("INVALID_INPUT", message); }

// What creation reads of one allocated entry.
struct EntryState {
    int64_t id = 0;
    // Negative for a red-letter entry. The open balance is amount_cents - settled_cents and
    // carries the entry's sign.
    int64_t amount_cents = 0;
    int64_t settled_cents = 0;
    std::string partner_key;
    std::string partner_name;
    int direction = 0;
    std::string status;
};

bool is_method(std::string_view method) {
    for (std::string_view m : kMethods) {
        if (method == m) return true;
    }
    return false;
}

// Takes 128 bits because the difference of two 64-bit amounts may not fit in 64.
int sign_of(__int128 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
__int128 abs128(__int128 v) { return v < 0 ? -v : v; }

// The statement must already stand on a row selected with kSettlementColumns.
SettlementRow read_settlement(const Stmt& s) {
    SettlementRow r;
    r.id = s.i64(0);
    r.settle_no = s.text(1);
    r.direction = static_cast<int>(s.i64(2));
    r.partner_key = s.text(3);
    r.partner_name = s.text(4);
    r.amount_cents = s.i64(5);
    r.settled_on = s.text(6);
    r.reverses_id = s.i64(7);
    r.note = s.text(8);
    r.account_id = s.i64(9);
    r.method = s.text(10);
    r.operator_name = s.text(11);
    return r;
}

// The next number for the date and direction: "SK" (receipt) or "FK" + the
// date without dashes + "-" + the sequence, at least four digits. The
// greatest sequence is taken by value, so numbering goes on past 9999; the
// prefix is matched exactly (a byte range, no LIKE pattern).
std::string next_settle_no(sqlite3* conn, std::string_view date, int direction) {
    // Receipts of 2024-03-05 get the prefix "SK20240305-"; date and direction are part of it, so
    // each pair counts its own sequence.
    std::string prefix = direction == 1 ? "SK" : "FK";
    for (char c : date) {
        if (c != '-') prefix += c;
    }
    prefix += '-';
    std::string upper = prefix;
    // '-' + 1 is '.', so the range runs from "SK20240305-" up to, but not including,
    // "SK20240305.".
    upper.back() = '-' + 1;  // every text starting with the prefix sorts below this
    // SQLite's substr counts from 1: after an 11-character prefix the sequence starts at 12.
    const int64_t tail_from = static_cast<int64_t>(prefix.size()) + 1;
    // As text "9999" would rank above "10000", hence the CAST. The last two terms drop tails that
    // are empty or hold a non-digit, since CAST would read "12x" as 12. The number is only read
    // here, not reserved, so this call and the insert that uses it must share one write
    // transaction.
    Stmt s(conn,
           "SELECT COALESCE(MAX(CAST(substr(settle_no, ?) AS INTEGER)), 0) FROM settlement "
           "WHERE settle_no >= ? AND settle_no < ? AND substr(settle_no, ?) <> '' "
           "AND substr(settle_no, ?) NOT GLOB '*[^0-9]*';");
    s.bind(1, tail_from).bind(2, prefix).bind(3, upper).bind(4, tail_from).bind(5, tail_from);
    // An aggregate without GROUP BY gives one row even when nothing matches; COALESCE then makes
    // it 0 and numbering starts at 1.
    s.step();
    const int64_t last = s.i64(0);
    // last + 1 would overflow. A longer run of digits also ends up here, because CAST stops at
    // INT64_MAX.
    if (last >= INT64_MAX) throw AppError("INTERNAL", "收付款单号已用尽: " + prefix);
    std::string seq = std::to_string(last + 1);
    // 7 becomes "0007"; 12345 is left as it is.
    if (seq.size() < 4) seq.insert(0, 4 - seq.size(), '0');
    return prefix + seq;
}

// Adds a signed amount to the entry and recomputes its status; a voided
// entry keeps "VOIDED".
void apply_allocation(sqlite3* conn, int64_t entry_id, int64_t amount_cents) {
    // Must run before the status update, which reads the new sum. Within a single UPDATE the CASE
    // would still see the old settled_cents.
    Stmt(conn, "UPDATE ar_ap_entry SET settled_cents = settled_cents + ? WHERE id = ?;")
        .bind(1, amount_cents)
        .bind(2, entry_id)
        .run();
    // An entry of 10000 is PARTIAL after 4000 and SETTLED after 6000 more; taking both back makes
    // it OPEN again. The test for 0 comes first, so an entry of amount 0 stays OPEN.
    Stmt(conn,
         "UPDATE ar_ap_entry SET status = CASE WHEN settled_cents = 0 THEN 'OPEN' "
         "WHEN settled_cents = amount_cents THEN 'SETTLED' ELSE 'PARTIAL' END "
         "WHERE id = ? AND status <> 'VOIDED';")
        .bind(1, entry_id)
        .run();
}

void insert_allocation(sqlite3* conn, int64_t settlement_id, int64_t entry_id, int64_t amount_cents,
                       const std::string& at) {
    Stmt(conn,
         "INSERT INTO settlement_allocation (id, settlement_id, entry_id, amount_cents, created_at) "
         "VALUES (?, ?, ?, ?, ?);")
        .bind(1, next_id())
        .bind(2, settlement_id)
        .bind(3, entry_id)
        .bind(4, amount_cents)
        .bind(5, at)
        .run();
}

// Writes the row as given: id, number, name and date must be filled in before. Without a request
// id the empty text is stored, which find_request_use never matches.
void insert_settlement(sqlite3* conn, const SettlementRow& r, const AuditStamp& stamp,
                       const std::string& request_id = "") {
    Stmt(conn,
         "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, settled_on, "
         "reverses_id, note, created_at, created_by, account_id, method, operator, request_id) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);")
        .bind(1, r.id)
        .bind(2, r.settle_no)
        .bind(3, int64_t{r.direction})
        .bind(4, r.partner_key)
        .bind(5, r.partner_name)
        .bind(6, r.amount_cents)
        .bind(7, r.settled_on)
        .bind(8, r.reverses_id)
        .bind(9, r.note)
        .bind(10, stamp.at)
        .bind(11, stamp.user)
        .bind(12, r.account_id)
        .bind(13, r.method)
        .bind(14, r.operator_name)
        .bind(15, request_id)
        .run();
}

// Throws for an unknown id, so callers can use the result unchecked. Call it in the transaction
// that later changes the entry, or the balance checked may no longer be the balance changed.
EntryState read_entry(sqlite3* conn, int64_t entry_id) {
    Stmt s(conn,
           "SELECT id, amount_cents, settled_cents, partner_key, partner_name, direction, status "
           "FROM ar_ap_entry WHERE id = ?;");
    s.bind(1, entry_id);
    if (!s.step()) throw AppError("NOT_FOUND", "往来记录不存在");
    EntryState e;
    e.id = s.i64(0);
    e.amount_cents = s.i64(1);
    e.settled_cents = s.i64(2);
    e.partner_key = s.text(3);
    e.partner_name = s.text(4);
    e.direction = static_cast<int>(s.i64(5));
    e.status = s.text(6);
    return e;
}

// Name of a live archive or partner row named by the key; empty when the key
// names none (a "T:" key, a body that is no id, a missing or deleted row).
std::string lookup_partner_name(sqlite3* conn, std::string_view key) {
    // A key shorter than two characters just gives a shorter prefix, matches no table and ends in
    // "". The key only selects one of three fixed statements; its number is bound.
    const std::string_view prefix = key.substr(0, 2);
    const char* sql = nullptr;
    if (prefix == "C:") sql = "SELECT name FROM customer WHERE id = ? AND is_deleted = 0;";
    if (prefix == "S:") sql = "SELECT name FROM supplier WHERE id = ? AND is_deleted = 0;";
    if (prefix == "P:") sql = "SELECT name FROM partner WHERE id = ? AND is_deleted = 0;";
    if (sql == nullptr) return "";
    const std::optional<int64_t> id = partner_key_number(key);
    if (!id) return "";
    Stmt s(conn, sql);
    s.bind(1, *id);
    return s.step() ? s.text(0) : "";
}

// Joined by hand because only integers go in; reverse_detail carries text and leaves the quoting
// to the JSON library.
std::string create_detail(const SettlementRow& r) {
    return "{\"direction\":" + std::to_string(r.direction) + ",\"amount_cents\":" + std::to_string(r.amount_cents) +
           ",\"account_id\":" + std::to_string(r.account_id) + "}";
}

std::string reverse_detail(const std::string& reversed_no) {
    // With the default handler dump throws on invalid UTF-8, which would abort the reversal over
    // its audit text; replace substitutes the bad bytes.
    return "{\"reverses\":" +
           nlohmann::json(reversed_no).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

} // namespace

// Checks the input, then works in one write transaction: answer a resend, check account and
// entries, settle the partner's key and name, write. The first insert comes after the last of
// these checks.
SettlementRow SettlementService::create(const SettlementCreateInput& input) {
    // Checks that need no database, in the order clients see them.
    if (input.direction != 1 && input.direction != -1) invalid("收付款方向无效");
    // Positive for both directions: direction tells receipt from payment, and a negative amount
    // marks a reversal, which reverse relies on.
    if (input.amount_cents < 1) invalid("收付款金额必须大于 0");
    if (input.amount_cents > kMaxAmountCents) invalid(kAmountOutOfRange);
    if (!is_method(input.method)) invalid("结算方式无效");
    // Signed: an allocation to a red-letter entry lowers the sum. 128 bits so
    // that no list of 64-bit amounts can wrap past the check.
    __int128 allocated = 0;
    for (const AllocationInput& a : input.allocations) allocated += a.amount_cents;
    // Allocating 10000 to a sale and -2000 to a red-letter entry needs a settlement of at least
    // 8000. A smaller sum is accepted, and the rest of the amount stays unallocated.
    if (allocated > input.amount_cents) invalid("分摊合计不能超过收付款金额");
    // The date names the number and every fund report: a real calendar date.
    if (!input.settled_on.empty() && !is_calendar_date(input.settled_on)) {
        invalid("收付款日期格式应为 YYYY-MM-DD");
    }
    if (!input.settled_on.empty() && !date_within(input.settled_on, kFirstBusinessDate)) {
        invalid("收付款日期" + date_range_text());
    }

    SettlementRow row;
    db_.write([&](sqlite3* conn) {
        // A resend finds the first answer before anything that may have
        // changed since (the account disabled, the entries settled).
        const RequestUse use = find_request_use(conn, input.request_id);
        if (use.found()) {
            // Kind and direction decide whether this is the same operation. The resend's other
            // fields are not compared; it gets the stored row.
            if (use.kind != RequestUse::Kind::settlement || use.direction != input.direction) {
                refuse_request_reuse(use);
            }
            Stmt s(conn, std::string("SELECT ") + kSettlementColumns + " FROM settlement WHERE id = ?;");
            s.bind(1, use.id);
            // find_request_use saw this id in the same transaction, so the row is there.
            s.step();
            row = read_settlement(s);
            return;
        }
        // From here on the id is new. A resend has already returned, so it is not held to the text
        // limits, only to the checks made before the transaction.
        check_new_request_id(input.request_id);
        check_text(input.partner_name, "往来单位名称", TextRule::name);
        check_text(input.operator_name, "经办人", TextRule::name);
        check_text(input.note, "备注", TextRule::long_text);
        if (input.account_id < 1) invalid("请选择资金账户");
        {
            Stmt s(conn, "SELECT 1 FROM fund_account WHERE id = ? AND is_deleted = 0 AND status = 1;");
            s.bind(1, input.account_id);
            if (!s.step()) invalid("资金账户不存在或已停用");
        }

        std::vector<EntryState> entries;
        std::unordered_set<int64_t> seen;
        for (const AllocationInput& a : input.allocations) {
            if (a.entry_id == 0 || a.amount_cents == 0) invalid("核销分摊不能为空");
            // Each allocation is checked against the balance stored before any of them is applied.
            // Two of 6000 on an entry of 10000 would both pass and settle 12000.
            if (!seen.insert(a.entry_id).second) invalid("同一张单据不能重复分摊");
            EntryState e = read_entry(conn, a.entry_id);
            if (e.status == "VOIDED") throw AppError("ENTRY_VOIDED", "往来记录已作废，不能核销");
            if (e.direction != input.direction) invalid("只能核销同一方向的单据");
            // An entry of -5000 with -2000 settled leaves -3000, so it takes a negative allocation
            // of at most 3000 in size.
            const __int128 outstanding = static_cast<__int128>(e.amount_cents) - e.settled_cents;
            // A fully settled entry has no sign left and is refused here.
            if (sign_of(outstanding) == 0 || sign_of(outstanding) != sign_of(a.amount_cents)) {
                throw AppError("SETTLE_DIRECTION", "核销金额方向与未核销余额不一致");
            }
            if (abs128(a.amount_cents) > abs128(outstanding)) {
                throw AppError("SETTLE_OVER", "核销金额超过未核销余额");
            }
            // Kept for the partner checks below, which need every entry's key and the first one's
            // name.
            entries.push_back(std::move(e));
        }

        std::string key = input.partner_key;
        // The name is taken from the first source that has one: the input, the first entry, the
        // label of a "T:" key, the archive row.
        std::string name = input.partner_name;
        if (!entries.empty()) {
            // A key in the input wins over the entries' key, but must still fold to the same
            // partner as each of them.
            if (key.empty()) key = entries.front().partner_key;
            // C:, S: and P: keys of one partner (merges included) fold alike.
            const std::string dimension = partner_dimension_key(conn, key);
            // Compares folded keys: raw ones can differ for one partner, for example after a
            // merge.
            for (const EntryState& e : entries) {
                if (partner_dimension_key(conn, e.partner_key) != dimension) {
                    invalid("只能核销同一往来单位、同一方向的单据");
                }
            }
            if (name.empty()) name = entries.front().partner_name;
        }
        // Reached with an empty key when the input names no partner and either has no allocations
        // or its first entry has no key.
        if (key.empty()) invalid("请选择往来单位");
        // Entries of a sale that named nobody settle under the name the
        // shop sees ("未指定客户").
        if (name.empty() && !entries.empty() && key.substr(0, 2) == "T:") {
            // lookup_partner_name gives "" for "T:" keys, so without this step such a settlement
            // would end in NOT_FOUND.
            name = partner_label(conn, key, input.direction).name;
        }
        if (name.empty()) {
            name = lookup_partner_name(conn, key);
            if (name.empty()) throw AppError("NOT_FOUND", "往来单位不存在");
        }

        // One stamp for the whole write, so the creation time, default date and default operator
        // agree.
        const AuditStamp stamp = audit_stamp();
        row.id = next_id();
        // The first ten characters of the stamp are its date.
        row.settled_on = input.settled_on.empty() ? stamp.at.substr(0, 10) : input.settled_on;
        // Numbered by the settlement date, not by today: a back-dated receipt continues the
        // sequence of its own day.
        row.settle_no = next_settle_no(conn, row.settled_on, input.direction);
        row.direction = input.direction;
        row.partner_key = key;
        row.partner_name = name;
        row.amount_cents = input.amount_cents;
        row.reverses_id = 0;
        row.note = input.note;
        row.account_id = input.account_id;
        row.method = input.method;
        row.operator_name = input.operator_name.empty() ? stamp.user : input.operator_name;
        insert_settlement(conn, row, stamp, input.request_id);

        for (const AllocationInput& a : input.allocations) {
            // The allocation row and the entry's settled_cents must move by the same signed
            // amount, since reverse takes back exactly what these rows say.
            insert_allocation(conn, row.id, a.entry_id, a.amount_cents, stamp.at);
            apply_allocation(conn, a.entry_id, a.amount_cents);
        }
        audit_write(conn, "create", "settlement", row.id, row.settle_no, create_detail(row));
    });
    return row;
}

// Leaves the original row as it is and adds a mirror of it with negated amounts. A settlement of
// 10000 split 7000 and 3000 gets one of -10000 split -7000 and -3000, so the sums over both rows
// come to 0.
SettlementRow SettlementService::reverse(int64_t id) {
    SettlementRow reversal;
    db_.write([&](sqlite3* conn) {
        SettlementRow original;
        {
            Stmt s(conn, std::string("SELECT ") + kSettlementColumns + " FROM settlement WHERE id = ?;");
            s.bind(1, id);
            if (!s.step()) throw AppError("NOT_FOUND", "收付款记录不存在");
            original = read_settlement(s);
        }
        // Either sign of a reversal is enough: a link to another settlement or a negative amount.
        if (original.reverses_id != 0 || original.amount_cents < 0) {
            throw AppError("INVALID_STATUS", "撤销记录不能再次撤销");
        }
        {
            // The original carries no mark of its own; a row pointing back to it is what shows it
            // was reversed. Check and insert share the transaction, so a second reversal finds the
            // first.
            Stmt s(conn, "SELECT 1 FROM settlement WHERE reverses_id = ? LIMIT 1;");
            s.bind(1, id);
            if (s.step()) throw AppError("INVALID_STATUS", "该收付款记录已撤销");
        }

        // Read to the end and the statement closed before insert_allocation adds rows to the same
        // table.
        std::vector<std::pair<int64_t, int64_t>> takebacks;  // entry id, negated amount
        {
            Stmt s(conn, "SELECT entry_id, amount_cents FROM settlement_allocation WHERE settlement_id = ? ORDER BY id;");
            s.bind(1, id);
            while (s.step()) takebacks.emplace_back(s.i64(0), -s.i64(1));
        }

        const AuditStamp stamp = audit_stamp();
        const std::string today = stamp.at.substr(0, 10);
        reversal.id = next_id();
        // Takes today's date but the original's direction, so undoing an old receipt gives an "SK"
        // number of today.
        reversal.settle_no = next_settle_no(conn, today, original.direction);
        reversal.direction = original.direction;
        reversal.partner_key = original.partner_key;
        reversal.partner_name = original.partner_name;
        // Only the sign flips, not the direction: the reversal lowers the total of receipts or
        // payments instead of counting on the other side.
        reversal.amount_cents = -original.amount_cents;
        reversal.settled_on = today;
        reversal.reverses_id = original.id;
        reversal.note = "撤销 " + original.settle_no;
        reversal.account_id = original.account_id;
        reversal.method = original.method;
        reversal.operator_name = original.operator_name.empty() ? stamp.user : original.operator_name;
        // Stored without a request id, so a resend of the original request still finds the
        // original settlement, even after this reversal.
        insert_settlement(conn, reversal, stamp);

        // The negated amounts lower what is settled on each entry, and apply_allocation sets its
        // status anew from what remains.
        for (const auto& [entry_id, amount] : takebacks) {
            insert_allocation(conn, reversal.id, entry_id, amount, stamp.at);
            apply_allocation(conn, entry_id, amount);
        }
        audit_write(conn, "reverse", "settlement", reversal.id, reversal.settle_no,
                    reverse_detail(original.settle_no));
    });
    return reversal;
}

// Prepares the query without fetching; rows come one at a time through next. The connection must
// outlive the cursor.
SettlementCursor::SettlementCursor(sqlite3* conn, int direction, const std::string& partner_key,
                                   const RowWindow& window) {
    std::vector<std::string> aliases;
    // One partner's rows may be stored under several keys, so the filter takes all its aliases.
    if (!partner_key.empty()) aliases = partner_key_aliases(conn, partner_key);
    // Direction 0 selects both directions, which is why the value is bound twice.
    SqlWhere where(" WHERE (? = 0 OR direction = ?)", {direction, direction});
    where.add_in("partner_key", aliases);
    // id breaks ties within a day, which makes the order complete, so a window over unchanged rows
    // cuts at the same place each time.
    stmt_ = std::make_unique<Stmt>(conn, std::string("SELECT ") + kSettlementColumns + " FROM settlement" +
                                             where.sql() + " ORDER BY settled_on DESC, id DESC" + window.sql() +
                                             ";");
    // The inner call binds the WHERE values first; its result goes to the window, whose text
    // follows them in the statement.
    window.bind_to(*stmt_, where.bind_to(*stmt_));
}

// Defined where Stmt is a complete type, which deleting it through the unique_ptr requires.
SettlementCursor::~SettlementCursor() = default;

// At the end row keeps its previous content, so read it only after true.
bool SettlementCursor::next(SettlementRow& row) {
    if (!stmt_->step()) return false;
    row = read_settlement(*stmt_);
    return true;
}

// The cursor lives inside the callback because its statement needs the connection; the rows are
// copied out and stay valid afterwards.
std::vector<SettlementRow> SettlementService::list(int direction, const std::string& partner_key) const {
    std::vector<SettlementRow> rows;
    db_.read([&](sqlite3* conn) {
        SettlementCursor cursor(conn, direction, partner_key);
        SettlementRow row;
        while (cursor.next(row)) rows.push_back(row);
    });
    return rows;
}

} // namespace mirvel
