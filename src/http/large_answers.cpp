/*
 * Forwards each claim, release and size call to a replaceable function pointer, loaded at the
 * moment of the call. The defaults need no set-up, so calls work before set_large_answer_slots has
 * run. Exports are counted here instead, under one mutex: take_export_place raises the count, and
 * it falls when the last copy of the returned pointer goes.
 */
#include "http/large_answers.h"

#include <atomic>
#include <mutex>

namespace mirvel {

namespace {

bool always_granted(AnswerSize, bool) { return true; }
void nothing_to_release() {}
size_t one_mebibyte() { return 1024 * 1024; }

std::atomic<bool (*)(AnswerSize, bool)> g_claim{&always_granted};
std::atomic<void (*)()> g_release{&nothing_to_release};
std::atomic<size_t (*)()> g_large_bytes{&one_mebibyte};

constexpr int kMaxExports = 2;
std::mutex g_export_mutex;
int g_exports = 0;

// Its destructor gives one place back, so copying is deleted: a copy would lower the count twice
// for one place taken.
struct ExportPlace {
    ExportPlace() = default;
    ExportPlace(const ExportPlace&) = delete;
    ExportPlace& operator=(const ExportPlace&) = delete;
    ~ExportPlace() {
        std::lock_guard<std::mutex> lock(g_export_mutex);
        --g_exports;
    }
};

} // namespace

void set_large_answer_slots(const LargeAnswerSlots& slots) {
    g_claim.store(slots.claim);
    g_release.store(slots.release);
    g_large_bytes.store(slots.large_bytes);
}

bool claim_answer_slot(AnswerSize size, bool wait) { return g_claim.load()(size, wait); }
void release_answer_slot() { g_release.load()(); }
size_t large_answer_size() { return g_large_bytes.load()(); }

std::shared_ptr<void> take_export_place() {
    {
        std::lock_guard<std::mutex> lock(g_export_mutex);
        if (g_exports >= kMaxExports) return nullptr;
        ++g_exports;
    }
    return std::make_shared<ExportPlace>();
}

int export_places_taken() {
    std::lock_guard<std::mutex> lock(g_export_mutex);
    return g_exports;
}

} // namespace mirvel
