/*
 * Reads HTTP/1.x request bytes and settles how the body is framed, refusing forms that two parsers
 * could read differently. HeadReader walks the request line, passes field bytes to FieldLines,
 * gathers host, length and coding facts from each field, and judges them together when the head
 * ends. ChunkedReader checks a chunked body and writes it out again in a plain form, using a
 * FieldLines of its own for the trailer. All are state machines that keep their place in members,
 * so input may be split at any byte; in both readers a fault stops further reading.
 */
#include "server/request_framing.h"

#include <strings.h>

#include <algorithm>

namespace mirvel::conn {

namespace {

constexpr size_t kMaxSizeLine = 4096;  // a chunk-size line with its extensions
// Bounds version_ while it is collected; the accepted versions need 8 bytes.
constexpr size_t kMaxVersion = 16;

// The token characters of HTTP, for methods and field names. Space, ':' and control bytes are not
// among them, which is how the readers notice the end of a token.
bool is_tchar(unsigned char b) {
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
    switch (b) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

// VCHAR, obs-text, SP and HTAB: what a field value or a chunk extension may
// hold.
bool is_text(unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7F); }

// A request-target: visible bytes only (non-ASCII passes for the library's
// decoder to judge), no white space, no control byte.
bool is_target_byte(unsigned char b) { return b > 0x20 && b != 0x7F; }

int hex_digit(unsigned char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// The result points into the caller's text and lives no longer than that.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `each` with every member of a comma-separated list, trimmed; empty
// members too.
template <class Fn>
void for_each_member(std::string_view value, Fn each) {
    // "5, ,7" gives "5", "" and "7". An empty value still gives one empty member, so an empty
    // Content-Length reaches the syntax check.
    for (;;) {
        const size_t comma = value.find(',');
        each(trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// ASCII only and independent of the locale; names are stored in lower case so that field() can
// compare them directly.
char lower(unsigned char b) { return static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }

} // namespace

int fault_status(Fault fault) { return fault == Fault::coding_unknown ? 501 : 400; }

// Leaves state_ as it is, so the caller must stop feeding after a fault, as both readers do.
FieldLines::Step FieldLines::refuse(Fault fault) {
    fault_ = fault;
    return Step::fault;
}

// A view into value_, valid only until the next line starts to fill it; HeadReader uses it at
// once.
std::string_view FieldLines::value() const { return trim(value_); }

FieldLines::Step FieldLines::feed(char c) {
    const auto b = static_cast<unsigned char>(c);
    switch (state_) {
    case State::line_start:
        if (b == '\r') {
            state_ = State::end_cr;
            return Step::more;
        }
        // A lone LF is never taken as a line end: a parser that did so would see different lines
        // in the same bytes.
        if (b == '\n') return refuse(Fault::bare_lf);
        // A folded line would continue a field that was already reported at its LF, so it could no
        // longer be joined.
        if (b == ' ' || b == '\t') return refuse(Fault::obs_fold);
        if (!is_tchar(b)) return refuse(Fault::field_name);
        name_.assign(1, lower(b));
        value_.clear();
        state_ = State::name;
        return Step::more;
    case State::name:
        if (is_tchar(b)) {
            name_.push_back(lower(b));
            return Step::more;
        }
        if (b == ':') {
            state_ = State::value;
            return Step::more;
        }
        // White space before the colon, a line without one, any other byte.
        return refuse(b == '\n' ? Fault::bare_lf : Fault::field_name);
    case State::value:
        if (b == '\r') {
            state_ = State::value_cr;
            return Step::more;
        }
        if (b == '\n') return refuse(Fault::bare_lf);
        if (!is_text(b)) return refuse(Fault::field_value);
        value_.push_back(c);
        return Step::more;
    case State::value_cr:
        if (b != '\n') return refuse(Fault::bare_cr);
        state_ = State::line_start;
        return Step::field;
    case State::end_cr:
        if (b != '\n') return refuse(Fault::bare_cr);
        state_ = State::line_start;
        return Step::end;
    }
    // Reached only if state_ holds none of the listed values, since every case returns.
    return refuse(Fault::field_name);
}

void HeadReader::refuse(Fault fault) {
    fault_ = fault;
    step_ = Step::fault;
}

// Returns how many bytes were taken, counting one that caused a fault. It stops right after the LF
// that ends the head, so the bytes from p plus the result on belong to the body; once done or
// refused, it takes nothing.
size_t HeadReader::feed(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && step_ == Step::more) {
        const char c = p[i++];
        const auto b = static_cast<unsigned char>(c);
        ++consumed_;
        switch (state_) {
        case State::line_start:
            if (b == '\r') {
                state_ = State::leading_lf;
            } else if (is_tchar(b)) {
                state_ = State::method;
            } else {
                refuse(b == '\n' ? Fault::bare_lf : Fault::request_line);
            }
            break;
        case State::leading_lf:
            if (b != '\n') {
                refuse(Fault::bare_cr);
                break;
            }
            // Bytes of empty lines before the request line: two CRLFs ahead of the method make
            // this 4.
            skipped_ = consumed_;
            state_ = State::line_start;
            break;
        case State::method:
            if (b == ' ') {
                state_ = State::target;
            } else if (!is_tchar(b)) {
                refuse(b == '\n' ? Fault::bare_lf : Fault::request_line);
            }
            break;
        case State::target:
            if (is_target_byte(b)) {
                // A space ends the target only once this is set, so two spaces after the method
                // are refused.
                target_seen_ = true;
            } else if (b == ' ' && target_seen_) {
                state_ = State::version;
            } else {
                refuse(b == '\n' ? Fault::bare_lf : Fault::request_line);
            }
            break;
        case State::version:
            if (b == '\r') {
                if (version_ == "HTTP/1.1" || version_ == "HTTP/1.0") {
                    state_ = State::request_lf;
                } else {
                    // "HTTP/2.0" is a version fault, while "http/1.1" is a malformed request line,
                    // as the match is case-sensitive.
                    refuse(version_.rfind("HTTP/", 0) == 0 ? Fault::version : Fault::request_line);
                }
            } else if (b > 0x20 && b < 0x7F && version_.size() < kMaxVersion) {
                version_.push_back(c);
            } else {
                refuse(b == '\n' ? Fault::bare_lf : Fault::request_line);
            }
            break;
        case State::request_lf:
            if (b == '\n') {
                state_ = State::fields;
            } else {
                refuse(Fault::bare_cr);
            }
            break;
        case State::fields:
            switch (fields_.feed(c)) {
            case FieldLines::Step::more:
                break;
            case FieldLines::Step::field:
                field(fields_.name(), fields_.value());
                break;
            case FieldLines::Step::end:
                finish();
                break;
            case FieldLines::Step::fault:
                refuse(fields_.fault());
                break;
            }
            break;
        case State::done:
            break;
        }
    }
    return i;
}

// Findings add up in members across calls, so two Content-Length lines of "5" count the same as
// one line "5, 5". Faults found here are only noted; finish() reports them.
void HeadReader::field(const std::string& name, std::string_view value) {
    if (name == "host") {
        ++hosts_;
        return;
    }
    if (name == "content-length") {
        any_length_ = true;
        for_each_member(value, [&](std::string_view member) {
            if (length_fault_ != Fault::none) return;
            if (member.empty() || member.find_first_not_of("0123456789") != std::string_view::npos) {
                length_fault_ = Fault::length_syntax;
                return;
            }
            // Leading zeros do not make a number differ.
            member.remove_prefix(std::min(member.find_first_not_of('0'), member.size() - 1));
            // Stripping zeros leaves at least one digit: "007" becomes "7" and "000" becomes "0".
            // Nineteen digits always fit in 64 bits, so std::stoull in finish() cannot overflow.
            if (member.size() > 19) {
                length_fault_ = Fault::length_syntax;
            } else if (length_text_.empty()) {
                length_text_ = std::string(member);
            } else if (length_text_ != member) {
                length_fault_ = Fault::lengths_differ;
            }
        });
        return;
    }
    if (name == "expect") {
        // The size is compared first because the view has no terminator and strncasecmp could read
        // past its end.
        if (value.size() == 12 && ::strncasecmp(value.data(), "100-continue", 12) == 0) continue_asked_ = true;
        return;
    }
    if (name == "transfer-encoding") {
        any_coding_ = true;
        for_each_member(value, [&](std::string_view coding) {
            if (coding.empty()) {
                empty_coding_ = true;
            } else if (coding.size() == 7 && ::strncasecmp(coding.data(), "chunked", 7) == 0) {
                ++chunked_;
            } else {
                unknown_coding_ = true;
            }
        });
    }
}

// The rules on the head as a whole (RFC 9112 sections 3.2, 6.1, 6.3).
void HeadReader::finish() {
    state_ = State::done;
    const bool http11 = version_ == "HTTP/1.1";
    // HTTP/1.1 needs exactly one Host line; HTTP/1.0 may have none, but not two.
    if (hosts_ > 1 || (http11 && hosts_ != 1)) return refuse(Fault::host);
    if (length_fault_ != Fault::none) return refuse(length_fault_);
    if (any_coding_) {
        // A length beside a transfer coding is how one request hides another.
        if (any_length_) return refuse(Fault::length_with_coding);
        if (!http11) return refuse(Fault::coding_in_http10);
        if (empty_coding_) return refuse(Fault::coding_empty);
        if (unknown_coding_) return refuse(Fault::coding_unknown);
        // Only chunked is known, so it is the last coding exactly when it is
        // the only one.
        if (chunked_ != 1) return refuse(Fault::coding_repeated);
        framing_ = Framing::chunked;
    } else if (any_length_) {
        framing_ = Framing::length;
        // length_text_ cannot be empty here: a length line without a fault has stored at least one
        // number.
        length_ = std::stoull(length_text_);
    }
    expects_continue_ = continue_asked_ && http11;
    step_ = Step::done;
}

void ChunkedReader::refuse(Fault fault) {
    fault_ = fault;
    state_ = State::stopped;
}

// Appends to out without clearing it. "05;x=1", "hello", "0" and a trailer field, each on its
// line, come out as "5", "hello", "0" and an empty line: sizes are rewritten, extensions and
// trailer fields dropped. Bytes after the body are not taken, and the result tells where they
// begin.
size_t ChunkedReader::feed(const char* p, size_t n, std::string& out) {
    size_t i = 0;
    while (i < n && state_ != State::done && state_ != State::stopped) {
        if (state_ == State::data) {
            // The minimum is taken in 64 bits before the cast, so a large left_ is not cut off
            // where size_t is narrower.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
            out.append(p + i, take);
            i += take;
            left_ -= take;
            if (left_ == 0) state_ = State::data_cr;
            continue;
        }
        const auto b = static_cast<unsigned char>(p[i++]);
        const bool in_size_line = state_ == State::size_first || state_ == State::size ||
                                  state_ == State::size_ws || state_ == State::extension;
        // Also bounds leading zeros, which keep size_ at 0 and so would never meet the limit
        // check.
        if (in_size_line && ++line_ > kMaxSizeLine) {
            refuse(Fault::chunk_size);
            break;
        }
        switch (state_) {
        case State::size_first:
        case State::size: {
            const int digit = hex_digit(b);
            if (digit >= 0) {
                // The check after each digit keeps size_ within limit_, so this cannot wrap as
                // long as limit_ is below 2^60.
                size_ = size_ * 16 + static_cast<uint64_t>(digit);
                state_ = State::size;
                // Beyond what may still come: refused before it is sent.
                if (size_ > limit_ - std::min(limit_, total_)) {
                    // With limit_ 100 and total_ 90, size "a" (10) passes and "b" (11) stops.
                    // fault_ is not set, so the caller has to look at this flag as well.
                    over_limit_ = true;
                    state_ = State::stopped;
                }
            } else if (state_ == State::size_first) {
                refuse(b == '\n' ? Fault::bare_lf : Fault::chunk_size);
            } else if (b == ' ' || b == '\t') {
                state_ = State::size_ws;
            } else if (b == ';') {
                state_ = State::extension;
            } else if (b == '\r') {
                state_ = State::size_lf;
            } else {
                refuse(b == '\n' ? Fault::bare_lf : Fault::chunk_size);
            }
            break;
        }
        case State::size_ws:
            // White space only between the size and an extension.
            if (b == ';') {
                state_ = State::extension;
            } else if (b != ' ' && b != '\t') {
                refuse(b == '\n' ? Fault::bare_lf : Fault::chunk_size);
            }
            break;
        case State::extension:
            if (b == '\r') {
                state_ = State::size_lf;
            } else if (!is_text(b)) {
                refuse(b == '\n' ? Fault::bare_lf : Fault::chunk_size);
            }
            break;
        case State::size_lf:
            if (b != '\n') {
                refuse(Fault::bare_cr);
            } else if (size_ == 0) {
                state_ = State::trailer;
                // From here on line_ counts the bytes of the whole trailer section, not of one
                // line.
                line_ = 0;
            } else {
                total_ += size_;
                left_ = size_;
                static const char kHex[] = "0123456789abcdef";
                char text[20];
                size_t k = sizeof text;
                // Fills text from its end: 26 puts 'a' in text[19] and '1' in text[18], giving
                // "1a". A 64-bit size needs at most 16 digits, and size_ is not 0 here, so there
                // is at least one.
                for (uint64_t v = size_; v != 0; v >>= 4) text[--k] = kHex[v & 0xF];
                out.append(text + k, sizeof text - k);
                out.append("\r\n");
                state_ = State::data;
            }
            break;
        case State::data_cr:
            if (b == '\r') {
                state_ = State::data_lf;
            } else {
                // Data running past its announced size shows up here, as the byte after it is not
                // CR.
                refuse(Fault::chunk_data_end);
            }
            break;
        case State::data_lf:
            if (b != '\n') {
                refuse(Fault::chunk_data_end);
                break;
            }
            out.append("\r\n");
            // Needed before the next size line, whose digits are added onto size_.
            size_ = 0;
            line_ = 0;
            state_ = State::size_first;
            break;
        case State::trailer:
            if (++line_ > max_trailer_) {
                refuse(Fault::trailer_too_large);
                break;
            }
            switch (trailer_.feed(static_cast<char>(b))) {
            case FieldLines::Step::more:
            case FieldLines::Step::field:
                break;  // trailer fields are read and dropped
            case FieldLines::Step::end:
                // The closing chunk is written only once the trailer has ended properly, so a body
                // that breaks off or is refused never looks complete in out.
                out.append("0\r\n\r\n");
                state_ = State::done;
                break;
            case FieldLines::Step::fault:
                refuse(trailer_.fault());
                break;
            }
            break;
        // Data is handled before the switch and the other two end the loop, so these cases do
        // nothing.
        case State::data:
        case State::done:
        case State::stopped:
            break;
        }
    }
    return i;
}

} // namespace mirvel::conn
