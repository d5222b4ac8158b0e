/*
 * Answers a print request with one JSON object holding the columns, layout, template, header
 * texts, rows and totals. respond_render finds the target, checks the role's permission and
 * resolves the template; then the document or report renderer fills a PrintRender, whose
 * placeholders go into the template's header and footer. Rows are written straight to JSON text as
 * they arrive and are later spliced into the answer, so they are never held as one JSON tree.
 */
#include "printing/print_render.h"

#include <charconv>

#include <httplib.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/settings.h"
#include "documents/route_params.h"
#include "http/http_json.h"
#include "http/roles.h"
#include "printing/print_catalog.h"
#include "printing/print_layout.h"
#include "printing/print_services.h"
#include "printing/print_template_service.h"
#include "reports/report_json.h"

namespace mirvel {

namespace {

// Reports of money (sales, purchases, receivables, payables, funds) need
// finance.read; the stock reports stock.read; documents document.read.
std::string read_permission(const PrintTargetDef& target) {
    if (target.kind == "DOC") return "document.read";
    // A report not listed here falls through to stock.read, so a new report that shows money has
    // to be added to this list.
    for (const char* code : {"sales-profit", "sales-customer", "sales-salesperson", "purchase-detail",
                             "purchase-summary-supplier", "purchase-summary-item", "ar-ap-aging", "statement",
                             "fund-ledger"}) {
        if (target.code == code) return "finance.read";
    }
    return "stock.read";
}

std::string template_source(const PrintTemplate& t) {
    // The source describes the template, not the request: a default template asked for by its id
    // is still reported as DEFAULT.
    if (t.id <= 0) return "BUILTIN";
    return t.is_default ? "DEFAULT" : "EXPLICIT";
}

// Widths and font sizes go out unresolved, so the page has to read a width of 0 or less as
// automatic and a font size of 0 as the template's.
nlohmann::json columns_json(const std::vector<PrintRenderColumn>& columns) {
    nlohmann::json out = nlohmann::json::array();
    for (const PrintRenderColumn& c : columns) {
        out.push_back({{"align", c.align},
                       {"bold", c.bold},
                       {"font_size_pt", c.font_size_pt},
                       {"key", c.def.key},
                       {"label", c.def.label},
                       {"type", c.def.type},
                       {"width_mm", c.width_mm}});
    }
    return out;
}

nlohmann::json layout_json(const PrintTemplate& t, const PrintLayoutPlan& p) {
    return {{"auto_columns", p.auto_columns},
            {"effective_font_pt", p.effective_font_pt},
            {"height_mm", p.height_mm},
            {"margin_mm", t.margin_mm},
            {"orientation", t.orientation},
            {"overflow_mm", p.overflow_mm},
            {"page_size", t.page_size},
            {"paper_kind", t.paper_kind},
            {"printable_width_mm", p.printable_width_mm},
            {"scale_mode", t.scale_mode},
            {"scale_percent", p.scale_percent},
            {"suggest_landscape", p.suggest_landscape},
            {"table_width_mm", p.table_width_mm},
            {"warn", p.warn},
            {"warn_text", p.warn_text},
            {"width_mm", p.width_mm}};
}

} // namespace

// Adds a finished row. The count decides whether a comma is needed, so this may be mixed with
// begin_row as long as no row is open.
void PrintRows::push_back(const nlohmann::json& row) {
    if (count_ > 0) text_ += ',';
    text_ += json_text(row);
    ++count_;
}

// Opens a row that is written cell by cell and must be closed with end_row before the next one
// starts. begin_row().cell("qty", 5).cell("unit", "kg") followed by end_row() appends
// {"qty":5,"unit":"kg"}. The row is counted when it is opened.
PrintRows& PrintRows::begin_row() {
    if (count_ > 0) text_ += ',';
    text_ += '{';
    ++count_;
    first_cell_ = true;
    return *this;
}

// The key is copied without escaping, so it must hold no quotes, backslashes or control
// characters. Repeated keys within a row are not detected.
void PrintRows::key(std::string_view key) {
    if (!first_cell_) text_ += ',';
    first_cell_ = false;
    text_ += '"';
    text_ += key;
    text_ += "\":";
}

PrintRows& PrintRows::cell(std::string_view key, int64_t value) {
    this->key(key);
    // The longest int64_t text has 20 characters, so the conversion cannot run out of room and its
    // error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    return *this;
}

PrintRows& PrintRows::cell(std::string_view key, std::string_view value) {
    this->key(key);
    append_json_string(text_, value);
    return *this;
}

void PrintRows::end_row() { text_ += '}'; }

void PrintRows::release() {
    // Swapping with an empty string gives up the buffer, where clear() would usually keep the
    // capacity.
    std::string().swap(text_);
    count_ = 0;
}

std::string param_text(const httplib::Request& req, const char* name) { return param_or_empty(req, name); }

int64_t param_i64(const httplib::Request& req, const char* name, int64_t fallback) {
    return parse_int_param(req, name, fallback);
}

// Replaces every "{key}" whose key is in the map and leaves other braces as they are. With doc_no
// "A1", "No. {doc_no} {x}" becomes "No. A1 {x}".
std::string apply_placeholders(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string token = "{" + key + "}";
        size_t pos = text.find(token);
        while (pos != std::string::npos) {
            text.replace(pos, token.size(), value);
            // The search goes on behind the inserted value, so a value that contains its own token
            // cannot cause an endless loop.
            pos = text.find(token, pos + value.size());
        }
    }
    return text;
}

std::string doc_status_label(const std::string& status) {
    if (status == "DRAFT") return "草稿";
    if (status == "APPROVED") return "已审核";
    if (status == "VOIDED") return "已作废";
    // An unknown status is shown by its code instead of being hidden.
    return status;
}

void respond_render(const PrintServices& services, const httplib::Request& req, httplib::Response& res) {
    const std::string type = param_text(req, "target_type");
    const std::string key = param_text(req, "target_key");
    const PrintTargetDef* target = find_print_target(type, key);
    // The echoed text may hold any bytes; the JSON writer replaces invalid
    // UTF-8, so the message can always be sent.
    if (!target) throw AppError("INVALID_INPUT", "未知的打印目标：" + type + "/" + key);

    const std::string permission = read_permission(*target);
    // Checked before the template and any business data are read, so a refused request learns only
    // which permission is needed.
    if (!role_has_permission(current_context().role, permission)) {
        json_error(res, 403, "FORBIDDEN", "没有权限查看该数据: " + permission);
        return;
    }

    const PrintTemplate tpl =
        services.print_template.resolve(target->kind, target->code, param_i64(req, "template_id", 0));

    PrintRender render;
    render.title = target->label;
    if (target->kind == "DOC") {
        render_document(services, *target, req, render);
    } else {
        render_report(services, *target, req, render);
    }

    // One reading of the clock for the placeholder and the member.
    const std::string printed_at = now_text();
    const CompanySettings company = services.setting.company();
    // Set after the renderer has run, because the period is the subtitle it produced. These names
    // also win over entries of the same name from the renderer.
    render.placeholders["title"] = render.title;
    render.placeholders["date"] = printed_at.substr(0, 10);
    render.placeholders["printed_at"] = printed_at;
    render.placeholders["period"] = render.subtitle;
    render.placeholders["company_name"] = company.name;
    render.placeholders["company_phone"] = company.phone;
    render.placeholders["company_address"] = company.address;

    std::string header_text = apply_placeholders(tpl.header_text, render.placeholders);
    // Tested after the replacement, so a header made up only of placeholders with empty values
    // also falls back to the company name.
    if (header_text.empty()) header_text = company.name;
    const std::vector<PrintRenderColumn> columns = resolved_print_columns(tpl);
    const PrintLayoutPlan plan = plan_print_layout(tpl, columns);

    // The members in byte order of their names, "rows" spliced in as the
    // text it already is.
    const nlohmann::json before = {{"columns", columns_json(columns)},
                                   {"footer_text", apply_placeholders(tpl.footer_text, render.placeholders)},
                                   {"header_fields", std::move(render.header_fields)},
                                   {"header_text", std::move(header_text)},
                                   {"layout", layout_json(tpl, plan)},
                                   {"printed_at", printed_at}};
    // Every name here must sort after "rows" and every name in the first object before it; a new
    // member belongs in whichever half keeps that order.
    const nlohmann::json after = {{"subtitle", render.subtitle},
                                  {"target", {{"key", target->code}, {"name", target->label}, {"type", target->kind}}},
                                  {"template", template_to_json(tpl)},
                                  {"template_source", template_source(tpl)},
                                  {"title", render.title},
                                  {"totals", std::move(render.totals)}};
    // The two objects are joined around the rows: the first loses its closing brace here, the
    // second its opening brace below. The commas written between them rely on both having members.
    std::string text = json_text(before);
    text.pop_back();  // "}"
    // Reserved in one go so that appending a large row text does not make the buffer grow
    // repeatedly.
    text.reserve(text.size() + render.rows.text().size() + 4096);
    text += ",\"rows\":[";
    text += render.rows.text();
    text += "],";
    text.append(json_text(after), 1, std::string::npos);
    // The rows are now in the answer as well; freeing them here avoids holding both copies while
    // the response is built.
    render.rows.release();
    json_ok_text(res, std::move(text));
}

} // namespace mirvel
