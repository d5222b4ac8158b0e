/*
 * Turns a template into the list of columns to print and a plan of how their table fits the paper.
 * The columns are resolved first and handed to the planner, which takes the paper size from the
 * template, adds up the widths and derives zoom, effective font and landscape hint from the
 * overflow. At most one warning results, the first that applies in a fixed order. Nothing is kept
 * between calls.
 */
#include "printing/print_layout.h"

#include <algorithm>

namespace mirvel {

namespace {

constexpr int64_t kAutoColumnMm = 18;
constexpr int64_t kMinScale = 10;
constexpr int64_t kReadableFontTimesPercent = 700;  // 7 pt at 100 %

int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

std::vector<PrintRenderColumn> resolved_print_columns(const PrintTemplate& t) {
    std::vector<PrintRenderColumn> out;
    const PrintTargetDef* target = find_print_target(t.target_type, t.target_key);
    // An unknown target gives no columns; the planner then sees a table of width 0 and reports no
    // overflow.
    if (!target) return out;
    // Sorted as a copy, since the template is const. The stable sort keeps columns of equal
    // position in the order the template lists them.
    std::vector<PrintTemplateColumn> ordered = t.columns;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PrintTemplateColumn& a, const PrintTemplateColumn& b) { return a.position < b.position; });
    for (const PrintTemplateColumn& c : ordered) {
        if (!c.visible) continue;
        const auto def = std::find_if(target->columns.begin(), target->columns.end(),
                                      [&](const PrintColumnDef& d) { return d.key == c.column_key; });
        if (def == target->columns.end()) continue;
        out.push_back({*def, c.width_mm, c.align.empty() ? def->align : c.align, c.font_size_pt, c.bold});
    }
    return out;
}

PaperSize print_paper_size(const PrintTemplate& t) {
    // Any page size other than A5 and CUSTOM is taken as A4, and so is custom paper without both
    // sides of at least 1 mm.
    PaperSize p{210, 297, true};
    if (t.page_size == "A5") {
        p = {148, 210, true};
    } else if (t.page_size == "CUSTOM") {
        if (t.paper_width_mm >= 1 && t.paper_height_mm >= 1) {
            p = {t.paper_width_mm, t.paper_height_mm, true};
        } else {
            p.known = false;
        }
    }
    // Applies to custom paper too, so its stored width and height are the sizes before turning:
    // 200 × 150 in landscape is planned as 150 × 200.
    if (t.orientation == "LANDSCAPE") std::swap(p.width_mm, p.height_mm);
    return p;
}

PrintLayoutPlan plan_print_layout(const PrintTemplate& t, const std::vector<PrintRenderColumn>& columns) {
    // Sums run in 64 bits and are clamped when stored: stored templates keep
    // every figure small, but nothing here may wrap.
    PrintLayoutPlan plan;
    const PaperSize paper = print_paper_size(t);
    plan.width_mm = paper.width_mm;
    plan.height_mm = paper.height_mm;
    const int64_t margins = 2 * static_cast<int64_t>(t.margin_mm);
    const int64_t printable = std::max<int64_t>(0, paper.width_mm - margins);
    plan.printable_width_mm = clamp32(printable);

    int64_t table = 0;
    for (const PrintRenderColumn& c : columns) {
        if (c.width_mm > 0) {
            table += c.width_mm;
        } else {
            table += kAutoColumnMm;
            ++plan.auto_columns;
        }
    }
    plan.table_width_mm = clamp32(table);

    const bool continuous = t.paper_kind == "CONTINUOUS";
    // Continuous paper is never zoomed, even when the template asks for FIT_WIDTH.
    const bool fit = t.scale_mode == "FIT_WIDTH" && !continuous;
    const bool overflow = table > printable;
    int64_t scale = 100;
    if (fit && overflow) {
        // Rounded down so that the zoomed table does not exceed the paper: a 210 mm table on 190
        // mm gives 90, which is 189 mm. Overflow implies a table wider than 0, so the division is
        // defined. At the floor of 10 the table may still be too wide.
        scale = printable * 100 / table;
        if (scale <= kMinScale) scale = kMinScale;
    }
    plan.scale_percent = static_cast<int32_t>(scale);
    const int64_t overflow_mm = overflow ? table - printable : 0;
    plan.overflow_mm = clamp32(overflow_mm);
    // Compared in hundredths of a point to stay in integers: 8 pt at 90 % is 720 and passes, 7 pt
    // is 630 and warns. Only the template's font size counts here, not the sizes of single
    // columns.
    const int64_t font_times_scale = scale * static_cast<int64_t>(t.font_size_pt);
    plan.effective_font_pt = static_cast<double>(font_times_scale) / 100.0;
    const int64_t printable_length = std::max<int64_t>(0, paper.height_mm - margins);
    // The height is that of the paper as already turned, so the hint is given only if the table
    // fits unscaled along the other side.
    plan.suggest_landscape = overflow && printable_length >= table;

    // Comes first because every other figure then rests on the assumed A4 size; an overflow is
    // still in the plan's numbers but gets no warning of its own.
    if (!paper.known) {
        plan.warn = "paper_unknown";
        plan.warn_text = "自定义纸张宽高缺失，已按 A4 处理";
    } else if (overflow && continuous) {
        plan.warn = "continuous_overflow";
        plan.warn_text = "连续纸固定原始尺寸与套打位置，超出可打印宽度 " + std::to_string(overflow_mm) +
                         "mm，请调整纸宽或精简列；不会自动缩放";
    } else if (overflow && !fit) {
        plan.warn = "original_overflow";
        plan.warn_text = "原始尺寸超出可打印宽度 " + std::to_string(overflow_mm) + "mm，请改横向或精简列，否则内容会被裁切";
    } else if (fit && overflow && font_times_scale < kReadableFontTimesPercent) {
        plan.warn = "font_too_small";
        plan.warn_text = "按纸宽缩放后字号约 " + std::to_string(plan.effective_font_pt) +
                         "pt，低于 7pt 不易阅读，建议改横向或精简列";
    }
    return plan;
}

} // namespace mirvel
