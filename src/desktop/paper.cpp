/*
 * Checks a JSON paper size in millimetres and converts it to page settings in points. The setup is
 * written after the last check has passed, so a refused paper leaves it as it was, with the reason
 * in the error text.
 */
#include "desktop/paper.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace mirvel::desktop {

namespace {

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

bool size_ok(double mm) { return std::isfinite(mm) && mm >= 10.0 && mm <= 2000.0; }

} // namespace

bool apply_paper(const nlohmann::json* paper, PageSetup* setup, std::string* error) {
    if (!setup) return fail(error, "打印初始化失败（打印设置不可用）。");
    if (!paper) return true;
    if (!paper->is_object()) return fail(error, "打印参数格式错误，已取消打印。");
    auto number = [&](const char* key, double& out) {
        auto it = paper->find(key);
        if (it == paper->end() || !it->is_number()) return false;
        out = it->get<double>();
        return true;
    };
    double width = 0, height = 0, margin = 0;
    if (!number("width_mm", width) || !number("height_mm", height) || !number("margin_mm", margin)) {
        return fail(error, "缺少纸型参数（宽 / 高 / 页边距），已取消打印。");
    }
    if (!size_ok(width) || !size_ok(height)) return fail(error, "纸张宽高必须在 10–2000 mm 之间。");
    // The sheet is stored portrait and the orientation apart from it: 297 x 210 gives shorter 210,
    // width_pt about 595.3, height_pt about 841.9 and landscape true. A square sheet counts as
    // portrait.
    const double shorter = std::min(width, height);
    if (!std::isfinite(margin) || margin < 0 || margin * 2 >= shorter) {
        return fail(error, "页边距必须为非负数，且小于纸张短边的一半。");
    }
    setup->width_pt = shorter * kPointsPerMm;
    setup->height_pt = std::max(width, height) * kPointsPerMm;
    setup->landscape = width > height;
    setup->margin_pt = margin * kPointsPerMm;
    setup->scale = kPrintScale;
    return true;
}

} // namespace mirvel::desktop
