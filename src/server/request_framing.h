// The strict reading of a request's framing that every request passes
// before the library parses a byte of it (RFC 9112): the head, read as it
// arrives, and a chunked body, decoded here and handed on re-encoded in one
// plain form. The library's own parser is lenient; it only ever sees what
// these rules let through, so no two readings of one message can differ.
// This file knows bytes and rules only, nothing of sockets or threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvel::conn {

// Each rule a request can break; answered 400, or 501 for a coding we do not
// know, and the connection is closed after the answer.
enum class Fault {
    none,
    bare_lf,             // a line ends in LF without CR
    bare_cr,             // CR not followed by LF
    request_line,        // not exactly method SP target SP version CRLF
    version,             // neither HTTP/1.1 nor HTTP/1.0
    obs_fold,            // a field line starts with SP or HTAB
    field_name,          // not a token directly followed by ":"
    field_value,         // a control byte other than HTAB
    host,                // HTTP/1.1 without exactly one Host, or several Host
    length_syntax,       // a Content-Length member that is not 1*DIGIT
    lengths_differ,      // Content-Length members that are not one number
    length_with_coding,  // Content-Length beside Transfer-Encoding
    coding_in_http10,    // Transfer-Encoding in an HTTP/1.0 request
    coding_empty,        // an empty Transfer-Encoding value or list member
    coding_unknown,      // a transfer coding other than chunked (501)
    coding_repeated,     // chunked more than once
    chunk_size,          // a chunk-size line that is not 1*HEXDIG [ext]
    chunk_data_end,      // chunk data not followed by CRLF at its size
    trailer_too_large,   // a trailer section beyond the head's limit
};

int fault_status(Fault fault);

// One field line after another up to the empty line ending the section:
// shared by the head and a chunked body's trailer.
class FieldLines {
public:
    enum class Step { more, field, end, fault };
    // One byte. `field`: name() and value() hold a whole field (the name in
    // lower case, the value without the white space around it).
    Step feed(char byte);
    const std::string& name() const { return name_; }
    std::string_view value() const;
    Fault fault() const { return fault_; }

private:
    enum class State { line_start, name, value, value_cr, end_cr };
    Step refuse(Fault fault);

    State state_ = State::line_start;
    std::string name_;
    std::string value_;
    Fault fault_ = Fault::none;
};

// How the body of a request is framed once its head is accepted.
enum class Framing { none, length, chunked };

// Reads a request head as its bytes arrive, one pass over each byte: a fault
// is known as soon as the byte that makes it arrives.
class HeadReader {
public:
    enum class Step { more, done, fault };
    // Bytes that follow those fed before; reads no further than the head's
    // end. Returns how many of them it read.
    size_t feed(const char* p, size_t n);
    Step step() const { return step_; }
    Fault fault() const { return fault_; }
    // Empty lines before the request line, ignored (RFC 9112 section 2.2).
    size_t skipped() const { return skipped_; }
    // Bytes read, empty lines before the head included.
    size_t consumed() const { return consumed_; }
    Framing framing() const { return framing_; }
    uint64_t length() const { return length_; }  // when framing() is length
    // "Expect: 100-continue" in an HTTP/1.1 request: the client waits for a
    // word before it sends the body.
    bool expects_continue() const { return expects_continue_; }

private:
    enum class State { line_start, leading_lf, method, target, version, request_lf, fields, done };
    void refuse(Fault fault);
    void field(const std::string& name, std::string_view value);
    void finish();

    State state_ = State::line_start;
    Step step_ = Step::more;
    Fault fault_ = Fault::none;
    size_t consumed_ = 0;
    size_t skipped_ = 0;
    bool target_seen_ = false;
    std::string version_;
    FieldLines fields_;
    int hosts_ = 0;
    bool any_length_ = false;
    std::string length_text_;  // the first Content-Length member, leading zeros dropped
    Fault length_fault_ = Fault::none;
    bool any_coding_ = false;
    int chunked_ = 0;
    bool empty_coding_ = false;
    bool unknown_coding_ = false;
    Framing framing_ = Framing::none;
    uint64_t length_ = 0;
    bool continue_asked_ = false;
    bool expects_continue_ = false;
};

// Decodes a chunked body strictly and writes it again as
// "<hex size>CRLF<data>CRLF" chunks, "0CRLF CRLF" at the end: no extensions,
// no trailer. The content is held to a limit.
class ChunkedReader {
public:
    explicit ChunkedReader(uint64_t limit = 0, size_t max_trailer = 64 * 1024)
        : limit_(limit), max_trailer_(max_trailer) {}
    // Reads from `p` up to the end of the body, appending the plain form to
    // `out`; returns how many bytes it read. Stops at a fault or when the
    // content would exceed the limit.
    size_t feed(const char* p, size_t n, std::string& out);
    bool done() const { return state_ == State::done; }
    bool over_limit() const { return over_limit_; }
    Fault fault() const { return fault_; }

private:
    enum class State { size_first, size, size_ws, extension, size_lf, data, data_cr, data_lf, trailer, done, stopped };
    void refuse(Fault fault);

    uint64_t limit_;
    size_t max_trailer_;
    State state_ = State::size_first;
    uint64_t size_ = 0;
    uint64_t left_ = 0;
    uint64_t total_ = 0;
    size_t line_ = 0;  // bytes of the current size line, or of the trailer section
    FieldLines trailer_;
    bool over_limit_ = false;
    Fault fault_ = Fault::none;
};

} // namespace mirvel::conn
