// Client request ids (idempotency keys). One key space covers every write
// that takes one: documents, order conversions (the id goes on the document
// the conversion makes) and settlements. The same id sent again for the same
// kind of write returns what the first request made and writes nothing; an id
// that another kind of write already used is refused with 409
// "DUPLICATE_REQUEST". Both lookups are served by the partial unique indexes
// on non-empty request ids.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace mirvel {

struct RequestUse {
    enum class Kind { none, document, settlement };
    Kind kind = Kind::none;
    int64_t id = 0;               // the document's or the settlement's id
    std::string number;           // doc_no or settle_no
    // Documents:
    std::string doc_type;
    std::string status;           // DRAFT, APPROVED or VOIDED
    int64_t version = 0;
    int64_t source_order_id = 0;  // made by converting this order; 0 for a plain save
    // Settlements:
    int direction = 0;

    bool found() const { return kind != Kind::none; }
};

// What an earlier write made under the request id; none for an empty id.
RequestUse find_request_use(sqlite3* conn, std::string_view request_id);

// A request id no earlier write used: at most 128 characters, else
// INVALID_INPUT "request_id不能超过 128 个字符". An id found in use is never
// held to it: a resend gets its first answer.
void check_new_request_id(std::string_view request_id);

// 409 "DUPLICATE_REQUEST" naming what the id was used for.
[[noreturn]] void refuse_request_reuse(const RequestUse& use);

} // namespace mirvel
