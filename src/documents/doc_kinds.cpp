/*
 * Holds the constant tables the engine consults and the functions that read them. A save finds its
 * kind by code and takes the prefix, stock kind, receivable direction and cost hook from that row,
 * then draws its number from allocate_doc_no; an approval first puts the stored status to
 * require_transition. Both tables are built on first call and handed out by const reference, so a
 * pointer or reference to a row stays good while the program runs. The date checks work on the
 * text alone.
 */
#include "documents/doc_kinds.h"

#include <cstdio>

#include "core/db.h"
#include "core/error.h"

namespace mirvel {

int64_t moving_average_hook(const DocLineInput& line, int64_t bal_qty, int64_t bal_amount, CostBasis) {
    return moving_average_cost(line.qty, bal_qty, bal_amount, Flow::out);
}

int64_t average_return_hook(const DocLineInput& line, int64_t bal_qty, int64_t bal_amount, CostBasis) {
    return moving_average_cost(line.qty, bal_qty, bal_amount, Flow::in);
}

int64_t amount_by_unit_price(const DocLineInput& line, int64_t, int64_t, CostBasis basis) {
    if (basis == CostBasis::net) return line.net_cents;
    return price_amount_cents(line.qty, line.price_cents);
}

const std::vector<DocumentDefinition>& document_definitions() {
    using SK = StockKind;
    using PK = PartnerKind;
    // Rows fill DocumentDefinition by position, so a field added or moved there shifts these
    // values. Returns keep the direction of their trade: PUR_RET stays -1 although its stock goes
    // out, and is_return makes the amount negative.
    static const std::vector<DocumentDefinition> kKinds = {
        // code, prefix, stock kind, moves stock, is order, partner, ar/ap, return, cost hook, convert to,
        // post hook, reverse hook, permission
        {"SAL_OUT", "XSCK", SK::out, true, 0, PK::customer, +1, false, moving_average_hook, "", {}, {},
         "document.write"},
        {"PUR_IN", "CGRK", SK::in, true, 0, PK::supplier, -1, false, amount_by_unit_price, "", {}, {},
         "document.write"},
        // A purchase return leaves at its own price, not at the average.
        {"PUR_RET", "CGTH", SK::out, true, 0, PK::supplier, -1, true, amount_by_unit_price, "", {}, {},
         "document.write"},
        {"SAL_RET", "XSTH", SK::in, true, 0, PK::customer, +1, true, average_return_hook, "", {}, {},
         "document.write"},
        {"STK_TRF", "DBD", SK::transfer, true, 0, PK::none, 0, false, {}, "", {}, {}, "document.write"},
        {"STK_CNT", "PDD", SK::count, true, 0, PK::none, 0, false, {}, "", {}, {}, "document.write"},
        {"CST_ADJ", "CBTZ", SK::cost_adjustment, true, 0, PK::none, 0, false, {}, "", {}, {}, "cost.adjust"},
        {"SAL_ORDER", "XSDD", SK::none, false, 1, PK::customer, 0, false, {}, "SAL_OUT", {}, {},
         "document.write"},
        {"PUR_ORDER", "CGDD", SK::none, false, 1, PK::supplier, 0, false, {}, "PUR_IN", {}, {},
         "document.write"},
        {"OTH_IN", "QTRK", SK::in, true, 0, PK::none, 0, false, amount_by_unit_price, "", {}, {},
         "document.write"},
        {"OTH_OUT", "QTCK", SK::out, true, 0, PK::none, 0, false, moving_average_hook, "", {}, {},
         "document.write"},
    };
    return kKinds;
}

const DocumentDefinition* find_document_definition(std::string_view code) {
    for (const auto& kind : document_definitions()) {
        if (kind.code == code) return &kind;
    }
    return nullptr;
}

const DocumentDefinition& require_document_definition(std::string_view code) {
    const DocumentDefinition* kind = find_document_definition(code);
    if (!kind) throw AppError("UNKNOWN_DOC_TYPE", "未知单据类型: " + std::string(code));
    return *kind;
}

const std::vector<DocTransition>& document_transitions() {
    static const std::vector<DocTransition> kTransitions = {
        {DocAction::update_draft, "update_draft", kStatusDraft, kStatusDraft, "只有草稿可以编辑"},
        {DocAction::delete_draft, "delete_draft", kStatusDraft, "", "只有草稿可以删除"},
        {DocAction::approve, "approve", kStatusDraft, kStatusApproved, "只有草稿可以审核"},
        {DocAction::reverse, "reverse", kStatusApproved, kStatusVoided, "只有已审核的单据可以反审核"},
    };
    return kTransitions;
}

const DocTransition& transition_for(DocAction action) {
    for (const auto& t : document_transitions()) {
        if (t.action == action) return t;
    }
    // Reached only when an action has no row in the table, so a new DocAction value needs its row
    // too.
    throw AppError("INTERNAL", "单据状态表缺少操作");
}

void require_transition(DocAction action, std::string_view status) {
    const DocTransition& t = transition_for(action);
    if (status != t.from) throw AppError("INVALID_STATUS", std::string(t.refusal));
}

bool is_calendar_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // Digits are checked before num runs, because its s[i] - '0' gives a digit's value only for
    // '0' to '9'.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    auto num = [&](size_t from, size_t len) {
        int v = 0;
        for (size_t i = from; i < from + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years and 1900 is not, so 1900-02-29 fails against a limit of 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int limit = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= limit;
}

bool date_within(std::string_view date, std::string_view first, std::string_view last) {
    // YYYY-MM-DD texts order as the dates do.
    return is_calendar_date(date) && date >= first && date <= last;
}

std::string date_range_text(std::string_view first, std::string_view last) {
    std::string text = "超出允许范围（";
    text.append(first).append(" 至 ").append(last).append("）");
    return text;
}

// The date is checked before its hyphens go, since the eight digits left become half of the
// sequence key. Prefix XSCK on 2024-03-05 uses the key (XSCK, 20240305) and first yields
// XSCK20240305-0001.
std::string allocate_doc_no(sqlite3* conn, std::string_view prefix, std::string_view doc_date) {
    if (!is_calendar_date(doc_date)) throw AppError("INVALID_INPUT", "单据日期格式应为 YYYY-MM-DD");
    std::string period;
    period.reserve(8);
    for (char c : doc_date) {
        if (c != '-') period += c;
    }
    // One upsert both creates and advances the counter: the first call for a key inserts 1, later
    // ones add 1, and RETURNING hands back the value just stored, so no separate read is needed.
    auto s = Db::cached(conn,
                        "INSERT INTO doc_seq (doc_type, period_key, next_val) VALUES (?, ?, 1) "
                        "ON CONFLICT (doc_type, period_key) DO UPDATE SET next_val = next_val + 1 "
                        "RETURNING next_val;");
    s->bind(1, prefix).bind(2, period);
    if (!s->step()) throw AppError("DOC_NO", "单据号取号失败");
    const long long seq = s->i64(0);
    s->run();  // finish the statement so the upsert is complete before reuse
    std::string out(prefix);
    out += period;
    char buf[32];
    // The width is a minimum: 7 prints as -0007 and 12345 as -12345, longer but not cut.
    std::snprintf(buf, sizeof buf, "-%04lld", seq);
    out += buf;
    return out;
}

} // namespace mirvel
