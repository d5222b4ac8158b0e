#include "http/large_answers.h"

#include <atomic>

namespace mirvel {

namespace {

bool always_granted(bool) { return true; }
void nothing_to_release() {}
size_t one_mebibyte() { return 1024 * 1024; }

std::atomic<bool (*)(bool)> g_claim{&always_granted};
std::atomic<void (*)()> g_release{&nothing_to_release};
std::atomic<size_t (*)()> g_large_bytes{&one_mebibyte};

} // namespace

void set_large_answer_slots(const LargeAnswerSlots& slots) {
    g_claim.store(slots.claim);
    g_release.store(slots.release);
    g_large_bytes.store(slots.large_bytes);
}

bool claim_answer_slot(bool wait) { return g_claim.load()(wait); }
void release_answer_slot() { g_release.load()(); }
size_t large_answer_size() { return g_large_bytes.load()(); }

} // namespace mirvel
