// JSON text written straight from rows, for answers of thousands of rows,
// where building a JSON tree per row costs more than the query. The text is
// the same as json_text (http/http_json.h) would give for the same values:
// compact, raw UTF-8, invalid UTF-8 replaced by U+FFFD. Members are written
// in the order given, so callers give them in byte order of their names, the
// order every JSON object of the API has.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
    // A member of the current object; the next begin_object(), begin_array()
    // or value() after key() is its value.
    JsonText& key(std::string_view name);
    JsonText& number(std::string_view name, int64_t value);
    JsonText& string(std::string_view name, std::string_view value);
    JsonText& boolean(std::string_view name, bool value);
    JsonText& null(std::string_view name);
    // A value that is already JSON text (an element, or a member's value
    // after key()).
    JsonText& value(std::string_view json);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // Forgets the text written so far (it has been sent); what is open stays
    // open, so writing goes on where it stopped. Keeps its room up to
    // `keep_bytes`.
    void clear_text(size_t keep_bytes = SIZE_MAX) {
        if (out_.capacity() > keep_bytes) std::string().swap(out_);
        out_.clear();
    }
    size_t size() const { return out_.size(); }

private:
    void comma();

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
};

// Appends `value` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view value);

} // namespace mirvel
