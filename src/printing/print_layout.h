// From a resolved template alone, without data: the columns that print and
// how their table fits the paper (zoom, font, landscape hint, one warning).
// The page applies the zoom and asks about the warning; the server never
// refuses a print because of the plan. Pure functions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "printing/print_catalog.h"
#include "printing/print_template.h"

namespace mirvel {

struct PrintRenderColumn {
    PrintColumnDef def;         // the catalogue column
    int32_t width_mm = 0;       // 0 or less: automatic
    std::string align;          // the template's, else the catalogue's
    int32_t font_size_pt = 0;   // 0: the template's font size
    bool bold = false;
};

struct PrintLayoutPlan {
    int32_t width_mm = 0;             // paper after orientation
    int32_t height_mm = 0;
    int32_t printable_width_mm = 0;   // never below 0
    int32_t table_width_mm = 0;       // automatic columns count 18 mm
    int32_t auto_columns = 0;
    int32_t overflow_mm = 0;
    int32_t scale_percent = 100;      // 10..99 when scaled
    double effective_font_pt = 10.0;
    bool suggest_landscape = false;
    std::string warn = "none";
    std::string warn_text;
};

struct PaperSize {
    int32_t width_mm = 0;
    int32_t height_mm = 0;
    bool known = true;  // false only for custom paper without a usable size
};

// Visible columns of known keys in position order; hidden columns and keys
// the catalogue lacks leave no gap.
std::vector<PrintRenderColumn> resolved_print_columns(const PrintTemplate& t);
PaperSize print_paper_size(const PrintTemplate& t);
PrintLayoutPlan plan_print_layout(const PrintTemplate& t, const std::vector<PrintRenderColumn>& columns);

} // namespace mirvel
