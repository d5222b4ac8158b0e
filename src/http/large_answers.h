// The one owner of what large answers may hold, asked by every producer so
// that none counts for itself: a slot of the client address and a place for
// producing (which the connection layer, server/connections.h, hands out,
// round the waiting addresses in turn, with the memory each is charged), and
// the export slots of streamed downloads. The layer installs its functions
// when the HTTP server is built; until then a slot is always granted and an
// answer is large above 1 MiB.
//
// A producer of an answer whose length it does not know: reads ahead up to
// kFreeAnswerBytes; an answer that ends there is sent with its length and
// never asks. Otherwise claim_answer_slot(true) before it reads on (a request
// put off throws what must pass through to the library; false: answer 503
// "SERVER_BUSY"), read ahead up to large_answer_size(); an answer that ends
// within it calls release_answer_slot() and is sent with its length, a longer
// one streams, and its slot and place go back when it is out.
#pragma once
#include <cstddef>
#include <memory>

namespace mirvel {

// What an answer may read ahead before it asks for a slot.
inline constexpr size_t kFreeAnswerBytes = 64 * 1024;

struct LargeAnswerSlots {
    // Takes a slot, true when it got one; `wait`: waits for one (a request
    // put off throws what must pass through to the library).
    bool (*claim)(bool wait);
    // Gives the slot back before a byte is written: the answer is small.
    void (*release)();
    // The size above which an answer is large.
    size_t (*large_bytes)();
};

void set_large_answer_slots(const LargeAnswerSlots& slots);

bool claim_answer_slot(bool wait);
void release_answer_slot();
size_t large_answer_size();

// At most two streamed downloads run at once: each keeps a read transaction
// open (and with it old pages of the WAL) for as long as it lasts. A slot is
// held while its object lives; nullptr when both are taken (no waiting).
std::shared_ptr<void> take_export_place();
// How many are taken now.
int export_places_taken();

} // namespace mirvel
