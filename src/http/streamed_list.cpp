// See streamed_list.h.
#include "http/streamed_list.h"

#include <httplib.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "core/db.h"
#include "core/error.h"
#include "http/http_json.h"
#include "http/large_answers.h"

namespace mirvel {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr size_t kPieceBytes = 64 * 1024;  // handed to the answer at a time once it streams

struct ListRead {
    std::shared_ptr<DetachedRead> snapshot;
    JsonRowReader next;
    std::string text;    // read and not yet handed to the answer
    bool ended = false;  // the closing bracket is in `text`
    std::exception_ptr error;  // met after the first row, while reading ahead
    nlohmann::json row;
};

// Appends rows to `text` until it holds at least `bytes` or the list ends.
void read_rows(ListRead& read, size_t bytes) {
    while (!read.ended && read.text.size() < bytes) {
        if (!read.next(read.row)) {
            read.text += ']';
            read.ended = true;
            read.snapshot.reset();
            return;
        }
        read.text += ',';
        read.text += json_text(read.row);
    }
}

// The snapshot, the reader and the first row, or the exception that is the
// answer.
std::shared_ptr<ListRead> start(const Db& db, const JsonRowSource& source) {
    auto read = std::make_shared<ListRead>();
    read->snapshot = db.open_read();
    read->next = source(read->snapshot->conn());
    if (read->next(read->row)) {
        read->text = '[' + json_text(read->row);
    } else {
        read->text = "[]";
        read->ended = true;
        read->snapshot.reset();
    }
    return read;
}

// Hands the text read so far to the answer, then the rest of the list.
httplib::ContentProviderWithoutLength stream(std::shared_ptr<ListRead> read) {
    return safe_chunked_provider([read](size_t, httplib::DataSink& sink) -> bool {
        if (!read->text.empty()) {
            if (!sink.write(read->text.data(), read->text.size())) return false;
            // The first piece can be a large answer's whole read-ahead.
            if (read->text.capacity() > 2 * kPieceBytes) std::string().swap(read->text);
            read->text.clear();
        }
        if (read->error) std::rethrow_exception(read->error);
        if (read->ended) {
            sink.done();
            return true;
        }
        read_rows(*read, kPieceBytes);
        return true;
    });
}

} // namespace

void send_json_list(httplib::Response& res, const Db& db, JsonRowSource source) {
    // A list that ends within the first bytes is answered without asking
    // for anything, so short lists never wait behind long ones. A longer one
    // takes a slot of its client address and a place before it reads on
    // (waiting its turn, so the requests that wait hold nothing), and gives
    // them back once it knows it is not large after all.
    const size_t large = large_answer_size();
    std::shared_ptr<ListRead> read = start(db, source);
    try {
        read_rows(*read, std::min(large, kFreeAnswerBytes) + 1);
    } catch (...) {
        read->error = std::current_exception();
    }
    bool placed = false;
    if (!read->ended && !read->error) {
        if (!claim_answer_slot(true)) throw AppError(kServerBusyCode, kServerBusyMessage);
        placed = true;
        read->text.reserve(large + kPieceBytes);
        try {
            read_rows(*read, large + 1);
        } catch (...) {
            read->error = std::current_exception();
        }
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    if (placed && read->text.size() <= large && (read->ended || read->error)) release_answer_slot();
    if (read->ended && read->text.size() <= large) {
        res.set_content(read->text, kJsonType);
        return;
    }
    res.set_chunked_content_provider(kJsonType, stream(std::move(read)));
}

} // namespace mirvel
