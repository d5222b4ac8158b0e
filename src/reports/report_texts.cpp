/*
 * Turns filters, amounts, settings and ledger lines into the Chinese phrases that reports show.
 * The functions share no state and can be called in any order; date_stamp alone reads the clock.
 * The purchase scope is put together from the period and dimension phrases, and a statement line's
 * type and summary take their word for receipt or payment from one helper, so the two columns
 * agree.
 */
#include "reports/report_texts.h"

#include <algorithm>

#include "core/db.h"
#include "core/settings.h"
#include "documents/code_labels.h"
#include "documents/fund_ledger.h"
#include "reports/report_service.h"

namespace mirvel {

namespace {

unsigned __int128 magnitude(int64_t v) {
    // Widened to 128 bits before the sign is turned: the lowest 64-bit value has no positive
    // counterpart in 64 bits.
    return v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(static_cast<__int128>(v))
                 : static_cast<unsigned __int128>(v);
}

std::string u128_text(unsigned __int128 v) {
    std::string digits;
    // Digits come out lowest first, so each goes in front. Testing after the division still gives
    // "0" for zero.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

} // namespace

std::string period_label(const std::string& from, const std::string& to) {
    if (from.empty() && to.empty()) return "全部期间";
    return (from.empty() ? std::string("起始不限") : from) + " 至 " + (to.empty() ? std::string("截止不限") : to);
}

std::string dimension_label(int64_t id, const std::string& name) {
    if (id == 0) return name + " 全部";
    return name + " ID " + std::to_string(id);
}

std::string margin_text(int64_t base, int64_t part) {
    if (base == 0) return "—";
    // 128 bits: |part| × 1000 cannot overflow for any 64-bit amount.
    const unsigned __int128 b = magnitude(base);
    // Counted in tenths of a percent; half the base is added to round. Base 300 and part 200 give
    // (200000 + 150) / 300 = 667, shown as "66.7%".
    const unsigned __int128 tenths = (magnitude(part) * 1000 + b / 2) / b;
    // Two negative amounts give a positive percentage, and a zero part has no sign whatever the
    // base.
    const bool negative = part != 0 && ((part < 0) != (base < 0));
    return (negative ? "-" : "") + u128_text(tenths / 10) + "." + u128_text(tenths % 10) + "%";
}

std::string cost_basis_label(const SystemSettings& settings) {
    std::string text = settings.cost_basis == "NET" ? "不含税净额" : "含税价";
    if (!settings.cost_basis_changed_at.empty()) text += "（切换于 " + settings.cost_basis_changed_at + "）";
    return text;
}

std::string purchase_scope(const ReportFilter& f) {
    return period_label(f) + "；" + dimension_label(f.supplier_id, "供应商") + "；" + dimension_label(f.item_id, "商品") +
           "；" + dimension_label(f.warehouse_id, "仓库") + "；包含采购入库与采购退货，退货数量与金额按负数冲减，仅统计已审核单据";
}

namespace {

const char* settle_word(int32_t direction) { return direction == -1 ? "付款" : "收款"; }

} // namespace

std::string statement_kind_label(int32_t direction, const StatementLine& l) {
    if (l.kind != "SETTLE") return "单据";
    return std::string(settle_word(direction)) + (l.is_reverse ? "撤销" : "");
}

std::string statement_summary(int32_t direction, const StatementLine& l) {
    if (l.kind != "SETTLE") return doc_type_label(l.doc_type);
    if (!l.is_reverse) return l.note.empty() ? std::string(settle_word(direction)) : l.note;
    std::string text = std::string("撤销") + settle_word(direction);
    if (!l.reverses_no.empty()) text += "（原单 " + l.reverses_no + "）";
    // Every reversal is stored with the note "撤销 <number>": the words above
    // already say it. Any other note follows.
    if (!l.note.empty() && l.note != "撤销 " + l.reverses_no) text += "；" + l.note;
    return text;
}

std::string fund_ledger_type_text(const FundLedgerRow& r) {
    // Tested first, so an opening line's direction and reversal id play no part.
    if (r.opening) return "期初";
    if (r.direction == 1) return r.reverses_id != 0 ? "撤销收款" : "收款";
    return r.reverses_id != 0 ? "撤销付款" : "付款";
}

std::string date_stamp() {
    std::string date = now_text().substr(0, 10);
    std::erase(date, '-');
    return date;
}

} // namespace mirvel
