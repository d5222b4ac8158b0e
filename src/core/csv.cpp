// CSV records by the system's one dialect; see csv.h.
#include "core/csv.h"

namespace mirvel {

namespace {

bool starts_like_formula(std::string_view text) {
    if (text.empty()) return false;
    char c = text.front();
    return c == '=' || c == '+' || c == '-' || c == '@';
}

bool needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

void append_field(std::string& out, const CsvField& field) {
    std::string_view text = field.text();
    std::string guarded;
    if (field.free_text() && starts_like_formula(text)) {
        guarded.reserve(text.size() + 1);
        guarded.push_back('\'');
        guarded.append(text);
        text = guarded;
    }
    if (!needs_quotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

template <typename Range>
void append_record(std::string& out, const Range& fields) {
    bool first = true;
    for (const CsvField& field : fields) {
        if (!first) out.push_back(',');
        first = false;
        append_field(out, field);
    }
    out.append("\r\n");
}

} // namespace

CsvField CsvField::plain(std::string text) {
    CsvField field(std::move(text));
    field.free_text_ = false;
    return field;
}

CsvField CsvField::integer(int64_t value) { return plain(std::to_string(value)); }

void csv_row(std::string& out, std::initializer_list<CsvField> fields) { append_record(out, fields); }

void csv_row(std::string& out, const std::vector<CsvField>& fields) { append_record(out, fields); }

} // namespace mirvel
