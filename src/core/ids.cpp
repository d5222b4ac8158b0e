/*
 * Makes row ids from the wall clock joined to a process-wide atomic counter, and text tokens from
 * the kernel's random source. The two are independent: ids need no lock and can be guessed from
 * the time, while tokens come from getrandom alone, which throws here rather than fall back to a
 * weaker source. The comparison of secrets shares no state with either.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/clock.h"

namespace mirvel {

namespace {
// Relaxed order is enough for the increment: callers need distinct counter values and read no
// other memory through it.
std::atomic<uint64_t> g_id_counter{0};
constexpr int64_t kEpoch2020Ms = 1577836800000LL;
} // namespace

int64_t next_id() {
    using namespace std::chrono;
    int64_t us = duration_cast<microseconds>(wall_now().time_since_epoch()).count();
    uint64_t c = g_id_counter.fetch_add(1, std::memory_order_relaxed);
    int64_t ms = us / 1000 - kEpoch2020Ms;
    // A clock set before 2020 would give a negative id; it counts as 0 here, leaving just the
    // counter bits.
    if (ms < 0) ms = 0;
    // The counter fills the low 12 bits and wraps at 4096. For example, 5 ms after the epoch with
    // a counter of 4097, the id is (5 << 12) | 1 = 20481.
    return (ms << 12) | static_cast<int64_t>(c & 0xFFF);
}

std::string random_hex(size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from the bytes it already has.
        ssize_t r = getrandom(bytes.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("random source unavailable");
        }
        got += static_cast<size_t>(r);
    }
    std::string out;
    out.reserve(2 * n);
    // Read as unsigned, so the shift gives 0 to 15 for bytes above 127 too: 0xAF becomes "af". A
    // signed char would index before the table.
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

bool constant_time_equals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    // Differing bits are gathered with OR, so a later equal pair cannot clear an earlier
    // difference, and the loop runs its full length wherever the strings differ.
    for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

} // namespace mirvel
