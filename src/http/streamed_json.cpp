// See streamed_json.h.
#include "http/streamed_json.h"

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

struct AnswerWrite {
    std::shared_ptr<DetachedRead> snapshot;  // null for rows already read
    JsonPartWriter next;
    JsonText out;              // written and not yet handed to the answer
    bool ended = false;        // the last byte is in `out`
    std::exception_ptr error;  // met after the first part, while writing ahead
};

void finish(AnswerWrite& write) {
    write.ended = true;
    write.next = nullptr;  // its statements go before their connection
    write.snapshot.reset();
}

// Writes parts until `out` holds at least `bytes` or the answer ends.
void write_parts(AnswerWrite& write, size_t bytes) {
    while (!write.ended && write.out.size() < bytes) {
        if (!write.next(write.out)) finish(write);
    }
}

// Hands the text written so far to the answer, then the rest.
httplib::ContentProviderWithoutLength stream(std::shared_ptr<AnswerWrite> write) {
    return safe_chunked_provider([write](size_t, httplib::DataSink& sink) -> bool {
        if (write->out.size() > 0) {
            if (!sink.write(write->out.text().data(), write->out.size())) return false;
            // The first piece can be a large answer's whole write-ahead.
            write->out.clear_text(2 * kPieceBytes);
        }
        if (write->error) std::rethrow_exception(write->error);
        if (write->ended) {
            sink.done();
            return true;
        }
        write_parts(*write, kPieceBytes);
        return true;
    });
}

// `start` fills in the writer; what it throws, or the first part throws,
// is the answer.
void send(httplib::Response& res, const std::function<void(AnswerWrite&)>& start) {
    // An answer that ends within the first bytes is sent without asking for
    // anything, so short answers never wait behind long ones. A longer one
    // takes a place before it writes on (waiting its turn, so the requests
    // that wait hold nothing); one that goes on past the size of a large
    // answer also takes a slot of its client address before it streams.
    const size_t large = large_answer_size();
    auto write = std::make_shared<AnswerWrite>();
    start(*write);
    if (!write->next(write->out)) finish(*write);
    const auto write_until = [&write](size_t bytes) {
        try {
            write_parts(*write, bytes);
        } catch (...) {
            write->error = std::current_exception();
            write->next = nullptr;
            write->snapshot.reset();
        }
    };
    const auto going_on = [&write] { return !write->ended && !write->error; };
    write_until(std::min(large, kFreeAnswerBytes) + 1);
    bool placed = false;
    if (going_on()) {
        if (!claim_answer_slot(AnswerSize::medium, true)) throw AppError(kServerBusyCode, kServerBusyMessage);
        placed = true;
        write_until(large + 1);
        if (going_on() && !claim_answer_slot(AnswerSize::large, true)) {
            release_answer_slot();
            throw AppError(kServerBusyCode, kServerBusyMessage);
        }
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    const bool within = write->out.size() <= large;
    // A failure within the first megabyte is answered as an error, small.
    if (placed && within && write->error) release_answer_slot();
    if (within && write->ended) {
        res.body = write->out.take();  // what set_content would copy
        res.set_header("Content-Type", kJsonType);
        return;
    }
    res.set_chunked_content_provider(kJsonType, stream(std::move(write)));
}

} // namespace

void send_json_stream(httplib::Response& res, const Db& db, JsonAnswerSource source) {
    send(res, [&db, &source](AnswerWrite& write) {
        write.snapshot = db.open_read();
        write.next = source(write.snapshot->conn());
    });
}

void send_json_stream(httplib::Response& res, JsonAnswerMaker source) {
    send(res, [&source](AnswerWrite& write) { write.next = source(); });
}

} // namespace mirvel
