// See master_sheets.h.
#include "importexport/master_sheets.h"

#include <array>
#include <string_view>

namespace mirvel {

namespace {

// The order here is the sheet order, and master_text_columns counts positions in it: 商品编码 is first
// and 条码 sixth, hence {1, 6}. A header added before 条码 shifts that number. master_required_columns
// repeats three of these names as literals, so a renamed header must change in both places.
constexpr std::array<std::string_view, 8> kItemColumns = {"商品编码", "商品名称", "规格", "计量单位",
                                                           "分类路径", "条码",     "税率%", "启用"};
// The first five names match the customer list in name and place, which lets one answer, {1, 4,
// 5}, serve both partners. 信用额度（元） can differ because it comes after 税号.
constexpr std::array<std::string_view, 7> kSupplierColumns = {"编码", "名称", "联系人", "电话",
                                                               "税号", "地址", "启用"};
constexpr std::array<std::string_view, 8> kCustomerColumns = {"编码", "名称",           "联系人", "电话",
                                                               "税号", "信用额度（元）", "地址",   "启用"};

template <size_t N>
std::vector<std::string> copy(const std::array<std::string_view, N>& names) {
    return std::vector<std::string>(names.begin(), names.end());
}

} // namespace

std::string master_key(MasterKind kind) {
    switch (kind) {
        case MasterKind::item: return "item";
        case MasterKind::supplier: return "supplier";
        case MasterKind::customer: return "customer";
    }
    // A value that matches no case gets the item's key, and master_label falls back the same way,
    // while master_columns returns an empty list for it.
    return "item";
}

std::string master_label(MasterKind kind) {
    switch (kind) {
        case MasterKind::item: return "商品";
        case MasterKind::supplier: return "供应商";
        case MasterKind::customer: return "客户";
    }
    return "商品";
}

std::vector<std::string> master_columns(MasterKind kind) {
    switch (kind) {
        case MasterKind::item: return copy(kItemColumns);
        case MasterKind::supplier: return copy(kSupplierColumns);
        case MasterKind::customer: return copy(kCustomerColumns);
    }
    return {};
}

std::vector<std::string> master_required_columns(MasterKind kind) {
    if (kind == MasterKind::item) return {"商品编码", "商品名称", "计量单位"};
    return {"编码", "名称"};
}

std::vector<size_t> master_text_columns(MasterKind kind) {
    // 商品编码 and 条码; 编码, 电话 and 税号 (the same places for both partners).
    if (kind == MasterKind::item) return {1, 6};
    return {1, 4, 5};
}

} // namespace mirvel
