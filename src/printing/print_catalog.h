// The print target catalogue: everything the system can print, as fixed
// data. Eleven document targets (one per document kind) and fourteen report
// targets, each with the ordered columns a printed table of it can show; the
// reports' columns come from their definitions (reports/report_defs.h).
// Templates pick, order and restyle these columns by key; the renderers fill
// one cell per key. Built once, then only read, from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

struct PrintColumnDef {
    std::string key;    // cell key in every printed row; a template's column_key
    std::string label;  // heading
    std::string type;   // "INTEGER", "TEXT", "MONEY" (cents) or "PERCENT"
    std::string align;  // "LEFT", "CENTER" or "RIGHT"
    int32_t width = 0;  // default width in mm
};

struct PrintTargetDef {
    std::string kind;   // "DOC" or "REPORT"
    std::string code;   // a document kind ("SAL_OUT") or a report key ("stock-balance")
    std::string label;  // the printed title
    std::vector<PrintColumnDef> columns;
};

// All 25 targets: the document targets first, then the reports.
const std::vector<PrintTargetDef>& print_targets();

// Exact, case-sensitive match on both; null when none matches.
const PrintTargetDef* find_print_target(std::string_view kind, std::string_view code);

} // namespace mirvel
