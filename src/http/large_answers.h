// The one owner of what answers above 64 KiB may hold, asked by every
// producer so that none counts for itself: a place for producing and, for a
// large answer, a slot of the client address (which the connection layer,
// server/connections.h, hands out, round the waiting addresses in turn,
// with the memory each is charged), and the export slots of streamed
// downloads. The layer installs its functions when the HTTP server is
// built; until then everything is granted and an answer is large above
// 1 MiB.
//
// A producer of an answer whose length it does not know: reads ahead up to
// kFreeAnswerBytes; an answer that ends there is sent with its length and
// never asks. Otherwise claim_answer_slot(AnswerSize::medium, true) before
// it reads on (a request put off throws what must pass through to the
// library; false: answer 503 "SERVER_BUSY"), then reads ahead up to
// large_answer_size(): an answer that ends within it is sent with its
// length and keeps its place; a longer one claims AnswerSize::large before
// it streams, and what it holds goes back when the client has it all. One
// that fails calls release_answer_slot() before its error is answered.
#pragma once
#include <cstddef>
#include <memory>

namespace mirvel {

// What an answer may read ahead before it asks for a place.
inline constexpr size_t kFreeAnswerBytes = 64 * 1024;

// small: up to 64 KiB; medium: up to 1 MiB; large: more, or not known.
enum class AnswerSize { small, medium, large };

struct LargeAnswerSlots {
    // Takes what an answer of that size holds, true when it got it; `wait`:
    // waits for it (a request put off throws what must pass through to the
    // library).
    bool (*claim)(AnswerSize size, bool wait);
    // Gives it back before a byte is written: the answer is small.
    void (*release)();
    // The size above which an answer is large.
    size_t (*large_bytes)();
};

void set_large_answer_slots(const LargeAnswerSlots& slots);

bool claim_answer_slot(AnswerSize size, bool wait);
void release_answer_slot();
size_t large_answer_size();

// At most two streamed downloads run at once: each keeps a read transaction
// open (and with it old pages of the WAL) for as long as it lasts. A slot is
// held while its object lives; nullptr when both are taken (no waiting).
std::shared_ptr<void> take_export_place();
// How many are taken now.
int export_places_taken();

} // namespace mirvel
