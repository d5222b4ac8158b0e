// The print view's paper (the print model's layout: millimetres) turned into
// the page setup the printing system takes (points, portrait sheet plus an
// orientation, equal margins).
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirvel::desktop {

inline constexpr double kPointsPerMm = 72.0 / 25.4;
// WebKitGTK lays out a printed page at 96 CSS pixels per inch but prints
// it at 90: at 100 % a 100 mm box comes out 106.7 mm wide. 93.75 % (90/96)
// prints millimetres as millimetres (measured on the PDF).
inline constexpr double kPrintScale = 0.9375;

struct PageSetup {
    double width_pt = 0;   // the sheet's shorter side
    double height_pt = 0;  // the sheet's longer side
    bool landscape = false;
    double margin_pt = 0;  // every edge
    double scale = kPrintScale;
};

// `setup` null: "打印初始化失败（打印设置不可用）。". `paper` null (none
// given): true, `setup` unchanged. Otherwise checks the paper (numbers only:
// "210" counts as missing; 10..2000 mm; margin >= 0 and under half the
// shorter side) and fills `setup`; false with `error` set on a refusal.
bool apply_paper(const nlohmann::json* paper, PageSetup* setup, std::string* error);

} // namespace mirvel::desktop
