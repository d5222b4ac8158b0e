/*
 * Writes JSON directly into a string, without building a tree first. Each element or key calls
 * comma(), which decides on a separator from two pieces of shared state: first_, one flag for each
 * open container, and after_key_, set while a key waits for its value. Text is escaped by
 * append_json_string, which hands malformed UTF-8 to json_text. Callers must pair every begin with
 * its end and follow each key with one value.
 */
#include "http/json_text.h"

#include <nlohmann/json.hpp>

#include "core/table_cell.h"
#include "http/http_json.h"

namespace mirvel {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (overlong
// forms, surrogates and code points above U+10FFFF are not), 0 when there is
// none.
size_t utf8_sequence(std::string_view s) {
    // char may be signed, and the range tests below need bytes from 0 to 255. `s` must not be
    // empty.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n = 0;
    // Bounds for the second byte only; later ones take the full continuation range. E0 and F0
    // raise the floor against overlong forms, ED lowers the ceiling against surrogates (ED A0 80
    // would be U+D800), and F4 against values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text must be caught before its missing bytes are read.
    if (s.size() < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return n;
}

} // namespace

void append_json_string(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t mark = out.size();
    out += '"';
    const char* p = value.data();
    const size_t n = value.size();
    size_t plain = 0;  // start of the run not yet copied
    for (size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            const size_t len = utf8_sequence(value.substr(i));
            if (len == 0) {
                // The JSON library's own replacement, so both paths agree.
                out.resize(mark);
                // The whole value is written again with quotes of its own, so everything since
                // `mark`, opening quote included, had to go first.
                out += json_text(nlohmann::json(std::string(value)));
                return;
            }
            i += len;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Copies the pending run before the escape. For a"b this appends a, then \", and the run
        // restarts at b, which the append after the loop writes.
        out.append(p + plain, i - plain);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
        }
        plain = ++i;
    }
    out.append(p + plain, n - plain);
    out += '"';
}

void JsonText::comma() {
    // The value after a key takes no comma; the key already wrote the one for the pair.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // Empty at the top level, where nothing is separated. In [1,{"a":2}] the 1 clears the array's
    // flag, so the object gets a comma, while "a" is first in its own level and gets none.
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

JsonText& JsonText::begin_array() {
    // Must run before the push, so that it settles the separator of the enclosing container, not
    // of the new one.
    comma();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonText& JsonText::end_array() {
    out_ += ']';
    // Uncovers the outer container's flag, which the matching begin already cleared, so the next
    // sibling gets its comma.
    first_.pop_back();
    return *this;
}

JsonText& JsonText::begin_object() {
    comma();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

JsonText& JsonText::end_object() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

JsonText& JsonText::key(std::string_view name) {
    comma();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonText& JsonText::number(std::string_view name, int64_t value) {
    key(name);
    // The number is appended without comma(), so the flag is reset by hand; left set, the next key
    // would lose its comma.
    after_key_ = false;
    append_decimal(out_, value);
    return *this;
}

JsonText& JsonText::string(std::string_view name, std::string_view value) {
    key(name);
    after_key_ = false;
    append_json_string(out_, value);
    return *this;
}

JsonText& JsonText::boolean(std::string_view name, bool value) {
    key(name);
    after_key_ = false;
    out_ += value ? "true" : "false";
    return *this;
}

JsonText& JsonText::null(std::string_view name) {
    key(name);
    after_key_ = false;
    out_ += "null";
    return *this;
}

// Appended unescaped, so `json` must be one complete JSON value. Works as an array element or
// after key().
JsonText& JsonText::value(std::string_view json) {
    comma();
    out_.append(json);
    return *this;
}

} // namespace mirvel
