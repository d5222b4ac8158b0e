/*
 * Turns stored codes into display text by searching small tables written inside each function.
 * Three of the label functions are a single search; stock types first peel off reversal markers
 * and translate what remains. That function and is_reversal_biz_type share one suffix test, so
 * label and predicate agree on what a reversal is. No state is kept between calls.
 */
#include "documents/code_labels.h"

#include <utility>

namespace mirvel {

namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The table lives only for the caller's full expression, so the result is copied into an owned
// string.
std::string lookup(Labels table, std::string_view code) {
    for (const auto& [c, label] : table) {
        if (c == code) return std::string(label);
    }
    return std::string(code);
}

constexpr std::string_view kReverse = "REVERSE";
constexpr std::string_view kReverseSuffix = "_REVERSE";

bool has_reverse_suffix(std::string_view code) {
    // Strictly longer, so a bare "_REVERSE" is not a reversal and the stripped code is never
    // empty.
    return code.size() > kReverseSuffix.size() && code.substr(code.size() - kReverseSuffix.size()) == kReverseSuffix;
}

} // namespace

std::string biz_category_label(std::string_view code) {
    return lookup({{"GIFT", "赠品"}, {"USAGE", "领用"}, {"LOSS", "报损"}, {"OPENING", "期初"}, {"OTHER", "其他"}}, code);
}

std::string method_label(std::string_view code) {
    return lookup({{"", "未记录"},
                   {"CASH", "现金"},
                   {"BANK", "银行"},
                   {"WECHAT", "微信"},
                   {"ALIPAY", "支付宝"},
                   {"OTHER", "其他"}},
                  code);
}

std::string doc_type_label(std::string_view code) {
    return lookup({{"PUR_IN", "采购入库"},
                   {"SAL_OUT", "销售出库"},
                   {"SAL_RET", "销售退货"},
                   {"PUR_RET", "采购退货"},
                   {"STK_TRF", "库存调拨"},
                   {"STK_CNT", "库存盘点"},
                   {"OPENING_AR", "期初应收"},
                   {"OPENING_AP", "期初应付"}},
                  code);
}

bool is_reversal_biz_type(std::string_view code) { return code == kReverse || has_reverse_suffix(code); }

std::string stock_biz_label(std::string_view code) {
    if (code == kReverse) return "反审核回冲";
    // Recurses on the code without its last 8 characters: "PUR_IN_REVERSE" gives "采购入库回冲", and an
    // unlisted "ABC_REVERSE" gives "ABC回冲".
    if (has_reverse_suffix(code)) return stock_biz_label(code.substr(0, code.size() - kReverseSuffix.size())) + "回冲";
    return lookup({{"PUR_IN", "采购入库"},
                   {"PUR_RET", "采购退货"},
                   {"SAL_OUT", "销售出库"},
                   {"SAL_RET", "销售退货"},
                   {"OTH_IN", "其他入库"},
                   {"OTH_OUT", "其他出库"},
                   {"STK_TRF", "调拨出库"},
                   {"STK_TRF_IN", "调拨入库"},
                   {"STK_CNT_IN", "盘盈"},
                   {"STK_CNT_OUT", "盘亏"},
                   {"STK_CNT", "盘点调整"},
                   {"CST_ADJ", "成本调整"}},
                  code);
}

} // namespace mirvel
