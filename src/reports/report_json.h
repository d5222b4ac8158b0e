// JSON text written straight from report rows, for answers of thousands of
// rows, where building a JSON tree per row costs more than the query. The
// text is the same as json_text (http/http_json.h) would give for the same
// values: compact, raw UTF-8, invalid UTF-8 replaced by U+FFFD. Members are
// written in the order given, so callers give them in byte order of their
// names, the order every JSON object of the API has.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Response;
}

namespace mirvel {

class JsonText {
public:
    // `expected_bytes`: room reserved at once, so a long answer is not
    // copied each time it outgrows its buffer.
    explicit JsonText(size_t expected_bytes = 0) { out_.reserve(expected_bytes); }

    JsonText& begin_array();
    JsonText& end_array();
    JsonText& begin_object();
    JsonText& end_object();
    // A member of the current object; the next begin_object() or
    // begin_array() after key() opens its value.
    JsonText& key(std::string_view name);
    JsonText& number(std::string_view name, int64_t value);
    JsonText& string(std::string_view name, std::string_view value);
    JsonText& boolean(std::string_view name, bool value);
    JsonText& null(std::string_view name);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void comma();

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
};

// Appends `value` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view value);

// 200 with JSON that is already text, with the headers of json_ok.
void json_ok_text(httplib::Response& res, std::string text);

} // namespace mirvel
