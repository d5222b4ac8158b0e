// How a handler whose answer may be large asks the connection layer for a
// slot of its client address before it produces the answer. The layer
// (server/connections.h) installs its own functions when the HTTP server is
// built; until then the answers are those it gives outside its server: a
// slot is always granted and an answer is large above 1 MiB.
#pragma once
#include <cstddef>

namespace mirvel {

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

} // namespace mirvel
