// GET /api/print/render: one print target (a document kind or a report)
// answered as a JSON print model: the target, the resolved template, the
// printed columns, the page-fit plan, filled header and footer texts, title,
// subtitle, header fields, rows and totals. The page lays it out and prints;
// the server draws nothing and writes nothing on this road.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}

namespace mirvel {

struct PrintServices;
struct PrintTargetDef;

// The rows of a print model, kept as JSON text from the moment each is
// added: a 100,000-row report print then holds about the size of its answer
// rather than a JSON tree per row.
class PrintRows {
public:
    // One object per row, keyed by column key.
    void push_back(const nlohmann::json& row);
    // The same written straight as text, for the long reports: begin_row(),
    // the cells in byte order of their keys (plain ASCII), end_row().
    PrintRows& begin_row();
    PrintRows& cell(std::string_view key, int64_t value);
    PrintRows& cell(std::string_view key, std::string_view value);
    void end_row();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The row objects joined by commas, without the brackets.
    const std::string& text() const { return text_; }
    // Gives the memory back once the answer holds a copy.
    void release();

private:
    void key(std::string_view key);

    std::string text_;
    size_t count_ = 0;
    bool first_cell_ = true;
};

// What a renderer fills for one request. The title stays the target's label.
struct PrintRender {
    std::string title;
    std::string subtitle;
    PrintRows rows;
    nlohmann::json header_fields = nlohmann::json::array();  // {"label","value"} pairs; documents only
    nlohmann::json totals = nlohmann::json::object();
    std::map<std::string, std::string> placeholders;          // ordered by key
};

// The first value of a query parameter, "" when absent.
std::string param_text(const httplib::Request& req, const char* name);
// Absent or empty: `fallback`; otherwise a whole decimal integer in 64 bits,
// else "INVALID_INPUT" "参数格式不正确: <name>".
int64_t param_i64(const httplib::Request& req, const char* name, int64_t fallback);

// Replaces every "{key}" token, key by key in byte order, continuing after
// each inserted value so a value is never filled again by its own key.
std::string apply_placeholders(std::string text, const std::map<std::string, std::string>& values);

// The handler of GET /api/print/render. It checks the target's own read
// permission (403 "没有权限查看该数据: <permission>"); everything else that
// fails is thrown as AppError.
void respond_render(const PrintServices& services, const httplib::Request& req, httplib::Response& res);

// The renderers, dispatched by the target's kind.
void render_document(const PrintServices& services, const PrintTargetDef& target, const httplib::Request& req, PrintRender& out);
void render_report(const PrintServices& services, const PrintTargetDef& target, const httplib::Request& req, PrintRender& out);

// "草稿", "已审核", "已作废"; any other status as it is.
std::string doc_status_label(const std::string& status);

} // namespace mirvel
