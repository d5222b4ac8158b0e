/*
 * Converts print templates from and to JSON, checks them against the target catalogue and builds a
 * default template for a target. Incoming JSON first becomes a PrintTemplate whose missing fields
 * keep their defaults; only wrong types are refused at that stage. validate_template then applies
 * the rules on values and also completes the template, so it has to run after parsing and before
 * the template is relied on. The built-in template takes its columns from the same catalogue that
 * validation checks against.
 */
#include "printing/print_template.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "http/json_input.h"
#include "printing/print_catalog.h"

namespace mirvel {

namespace {

// Marked as never returning, so code after a check such as "if (!target) invalid(...)" may use the
// pointer.
[[noreturn]] void invalid(const std::string& message) { throw AppError("INVALID_INPUT", message); }

// A 32-bit field: integers and fractions (cut toward zero) are clamped to the
// 32-bit range rather than wrapped, so 2^32 + 12 can never pass as 12; true
// and false count as 1 and 0.
void read_i32(const nlohmann::json& obj, const char* key, int32_t& out) {
    const auto it = obj.find(key);
    // An absent key leaves the default already in `out`.
    if (it == obj.end()) return;
    constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    if (it->is_boolean()) {
        out = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_unsigned()) {
        // Tested before the signed case because the library also reports unsigned numbers as
        // integers, and a value above the signed 64-bit range would wrap when read as int64_t.
        const uint64_t u = it->get<uint64_t>();
        out = u > static_cast<uint64_t>(hi) ? static_cast<int32_t>(hi) : static_cast<int32_t>(u);
    } else if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        out = static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
    } else if (it->is_number_float()) {
        // 12.9 becomes 12 and -0.5 becomes 0. The range is checked while the value is still a
        // double, since casting a double that does not fit an integer is undefined.
        const double d = std::trunc(it->get<double>());
        out = static_cast<int32_t>(d < static_cast<double>(lo) ? lo : d > static_cast<double>(hi) ? hi : static_cast<int64_t>(d));
    } else {
        // Strings and null end here, so "12" in quotes is refused.
        throw AppError("BAD_REQUEST", std::string("字段 ") + key + " 应为数字");
    }
}

size_t code_points(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        // In UTF-8 the bytes after the first of a character have the form 10xxxxxx and are
        // skipped. "页眉" has six bytes and counts as 2.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// An exact comparison with case: "a4" does not pass for "A4".
bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (v == a) return true;
    }
    return false;
}

PrintTemplateColumn column_from_json(const nlohmann::json& element) {
    if (!element.is_object()) throw AppError("BAD_REQUEST", "columns 的每一项应为 JSON 对象");
    PrintTemplateColumn c;
    read_member(element, "column_key", c.column_key);
    // Read for completeness of the format; validate_template replaces it with the place in the
    // array.
    read_i32(element, "position", c.position);
    read_member(element, "visible", c.visible);
    read_i32(element, "width_mm", c.width_mm);
    read_member(element, "align", c.align);
    read_i32(element, "font_size_pt", c.font_size_pt);
    read_member(element, "bold", c.bold);
    return c;
}

} // namespace

// Writes the same keys that template_from_json reads, plus the id and the created and updated
// fields, which are never taken from a request.
nlohmann::json template_to_json(const PrintTemplate& t) {
    nlohmann::json columns = nlohmann::json::array();
    for (const PrintTemplateColumn& c : t.columns) {
        columns.push_back({{"column_key", c.column_key},
                           {"position", c.position},
                           {"visible", c.visible},
                           {"width_mm", c.width_mm},
                           {"align", c.align},
                           {"font_size_pt", c.font_size_pt},
                           {"bold", c.bold}});
    }
    return {{"id", t.id},
            {"code", t.code},
            {"name", t.name},
            {"target_type", t.target_type},
            {"target_key", t.target_key},
            {"page_size", t.page_size},
            {"orientation", t.orientation},
            {"paper_width_mm", t.paper_width_mm},
            {"paper_height_mm", t.paper_height_mm},
            {"margin_mm", t.margin_mm},
            {"paper_kind", t.paper_kind},
            {"scale_mode", t.scale_mode},
            {"font_size_pt", t.font_size_pt},
            {"header_text", t.header_text},
            {"footer_text", t.footer_text},
            {"show_page_no", t.show_page_no},
            {"is_default", t.is_default},
            {"active", t.active},
            {"version", t.version},
            {"created_at", t.created_at},
            {"created_by", t.created_by},
            {"updated_at", t.updated_at},
            {"updated_by", t.updated_by},
            {"columns", std::move(columns)}};
}

PrintTemplate template_from_json(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    PrintTemplate t;
    read_member(obj, "code", t.code);
    read_member(obj, "name", t.name);
    read_member(obj, "target_type", t.target_type);
    read_member(obj, "target_key", t.target_key);
    read_member(obj, "page_size", t.page_size);
    read_member(obj, "orientation", t.orientation);
    read_i32(obj, "paper_width_mm", t.paper_width_mm);
    read_i32(obj, "paper_height_mm", t.paper_height_mm);
    read_i32(obj, "margin_mm", t.margin_mm);
    read_member(obj, "paper_kind", t.paper_kind);
    read_member(obj, "scale_mode", t.scale_mode);
    read_i32(obj, "font_size_pt", t.font_size_pt);
    read_member(obj, "header_text", t.header_text);
    read_member(obj, "footer_text", t.footer_text);
    read_member(obj, "show_page_no", t.show_page_no);
    read_member(obj, "is_default", t.is_default);
    read_member(obj, "active", t.active);
    read_member(obj, "version", t.version);
    const auto it = obj.find("columns");
    // Missing columns, or a value that is not an array, leave the list empty, and
    // validate_template then refuses the template. The order of the array is kept because it
    // decides the positions.
    if (it != obj.end() && it->is_array()) {
        for (const nlohmann::json& element : *it) t.columns.push_back(column_from_json(element));
    }
    return t;
}

// Stops at the first broken rule by throwing. It also changes its argument, filling empty
// alignments and numbering the columns, so callers must go on with the checked object; after a
// throw it may be partly changed.
void validate_template(PrintTemplate& t) {
    const PrintTargetDef* target = find_print_target(t.target_type, t.target_key);
    if (!target) invalid("未知的打印目标：" + t.target_type + "/" + t.target_key);
    if (t.code.empty()) invalid("模板编码不能为空");
    if (t.name.empty()) invalid("模板名称不能为空");
    if (!one_of(t.page_size, {"A4", "A5", "CUSTOM"})) invalid("纸张只能是 A4、A5 或自定义");
    if (!one_of(t.orientation, {"PORTRAIT", "LANDSCAPE"})) invalid("纸张方向只能是纵向或横向");
    if (t.page_size == "CUSTOM" && (t.paper_width_mm < 1 || t.paper_height_mm < 1)) invalid("自定义纸张必须填写宽高");
    // Applies to every page size. For A4 and A5 a width and height of 0 pass; the check above asks
    // for at least 1 only for CUSTOM.
    if (t.paper_width_mm < 0 || t.paper_width_mm > 1000 || t.paper_height_mm < 0 || t.paper_height_mm > 1000) {
        invalid("纸张宽高需在 0-1000mm 之间");
    }
    if (t.margin_mm < 0 || t.margin_mm > 50) invalid("页边距需在 0-50mm 之间");
    if (!one_of(t.paper_kind, {"SHEET", "CONTINUOUS"})) invalid("纸张类型只能是单页纸或连续纸");
    if (!one_of(t.scale_mode, {"FIT_WIDTH", "ORIGINAL"})) invalid("缩放方式只能是按纸宽自适应或原始尺寸");
    if (t.font_size_pt < 6 || t.font_size_pt > 24) invalid("字号需在 6-24pt 之间");
    // The limit counts characters, not bytes, so 500 Chinese characters are accepted although they
    // take 1500 bytes.
    if (code_points(t.header_text) > 500 || code_points(t.footer_text) > 500) invalid("页眉页脚不能超过 500 个字符");
    if (t.columns.empty()) invalid("模板至少需要配置一列");
    for (size_t i = 0; i < t.columns.size(); ++i) {
        PrintTemplateColumn& c = t.columns[i];
        const PrintColumnDef* def = nullptr;
        for (const PrintColumnDef& d : target->columns) {
            if (d.key == c.column_key) {
                def = &d;
                break;
            }
        }
        if (!def) invalid("打印目标不包含列：" + c.column_key);
        // Comparing with all earlier columns stays cheap: unknown and repeated keys are refused,
        // so the list cannot grow past the target's own columns.
        for (size_t j = 0; j < i; ++j) {
            if (t.columns[j].column_key == c.column_key) invalid("列重复：" + c.column_key);
        }
        if (c.width_mm < 0 || c.width_mm > 500) invalid("列宽需在 0-500mm 之间");
        // Must come before the check below, which would refuse an empty alignment.
        if (c.align.empty()) c.align = def->align;
        if (!one_of(c.align, {"LEFT", "CENTER", "RIGHT"})) invalid("列对齐只能是左对齐、居中或右对齐");
        if (c.font_size_pt != 0 && (c.font_size_pt < 6 || c.font_size_pt > 24)) invalid("列字号需为 0 或 6-24pt");
        // Positions follow the array from 1: columns sent with positions 5 and 2 leave as 1 and 2.
        c.position = static_cast<int32_t>(i + 1);
    }
}

PrintTemplate builtin_print_template(std::string_view target_type, std::string_view target_key) {
    PrintTemplate t;
    t.target_type = std::string(target_type);
    t.target_key = std::string(target_key);
    t.code = "builtin:" + t.target_type + "/" + t.target_key;
    t.version = 0;
    const PrintTargetDef* target = find_print_target(target_type, target_key);
    // An unknown target is no error here: the result has a general name and no columns, and would
    // not pass validate_template.
    if (!target) {
        t.name = "通用表格";
        return t;
    }
    t.name = target->label + "（内置默认）";
    int32_t position = 0;
    for (const PrintColumnDef& d : target->columns) {
        PrintTemplateColumn c;
        c.column_key = d.key;
        c.position = ++position;
        c.width_mm = d.width;
        c.align = d.align;
        t.columns.push_back(std::move(c));
    }
    return t;
}

} // namespace mirvel
