// A print template: how one catalogue target goes on paper (paper, margin,
// scaling, fonts, header and footer texts) and which of its columns print in
// which order and style. Plain values; the store is PrintTemplateService.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirvel {

struct PrintTemplateColumn {
    std::string column_key;
    int32_t position = 0;       // 1, 2, 3, ... in print order once validated
    bool visible = true;
    int32_t width_mm = 0;       // 0: automatic width
    std::string align = "LEFT"; // empty: the catalogue column's alignment
    int32_t font_size_pt = 0;   // 0: the template's font size
    bool bold = false;
};

struct PrintTemplate {
    int64_t id = 0;             // 0: built-in or not yet stored
    std::string code;
    std::string name;
    std::string target_type;
    std::string target_key;
    std::string page_size = "A4";          // "A4", "A5", "CUSTOM"
    std::string orientation = "PORTRAIT";  // "PORTRAIT", "LANDSCAPE"
    int32_t paper_width_mm = 0;            // CUSTOM paper only
    int32_t paper_height_mm = 0;
    int32_t margin_mm = 12;
    std::string paper_kind = "SHEET";      // "SHEET", "CONTINUOUS"
    std::string scale_mode = "FIT_WIDTH";  // "FIT_WIDTH", "ORIGINAL"
    int32_t font_size_pt = 10;
    std::string header_text;               // may hold {placeholder} tokens
    std::string footer_text;
    bool show_page_no = true;
    bool is_default = false;
    bool active = true;
    int64_t version = 1;                   // 0 on the built-in template
    std::string created_at, created_by, updated_at, updated_by;
    std::vector<PrintTemplateColumn> columns;
};

// The 24-member JSON form (members in byte order, none null).
nlohmann::json template_to_json(const PrintTemplate& t);

// A request body read onto a new template. Missing members keep the new
// record's values; "id" and the stamps are never read. A member of the wrong
// JSON type, or a body or column that is not an object, is refused with
// "BAD_REQUEST"; 32-bit numbers take fractions (cut) and booleans (0/1), and
// a value beyond 32 bits is clamped so that validation refuses it.
PrintTemplate template_from_json(const nlohmann::json& body);

// Throws "INVALID_INPUT" at the first rule broken; otherwise fills empty
// column alignments from the catalogue and renumbers positions 1, 2, 3, ...
void validate_template(PrintTemplate& t);

// Every catalogue column of the target at its catalogue width; "通用表格"
// without columns for a target the catalogue lacks. Never stored.
PrintTemplate builtin_print_template(std::string_view target_type, std::string_view target_key);

} // namespace mirvel
