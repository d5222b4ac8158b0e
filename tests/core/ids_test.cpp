/*
 * Checks the id generator and the two small helpers beside it, random hex text and string
 * comparison. Ids are tested for uniqueness across threads and for their layout, a millisecond
 * count above a 12-bit counter.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace mirvel;

TEST(Ids, DistinctAndIncreasingAcrossThreads) {
    std::mutex m;
    std::vector<int64_t> all;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<int64_t> mine;
            for (int i = 0; i < 500; ++i) mine.push_back(next_id());
            // Each thread must see its own ids in rising order. This check would let equal
            // neighbours pass; the set below catches duplicates, within a thread or between
            // threads.
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
            std::lock_guard<std::mutex> lock(m);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), all.size());
}

TEST(Ids, RandomHexShape) {
    EXPECT_EQ(random_hex(0), "");
    std::string h = random_hex(32);
    // Each byte gives two digits, so 32 bytes make 64 characters.
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random_hex(32), h);
}

TEST(Ids, ConstantTimeEquals) {
    struct Case { const char* a; const char* b; bool eq; } cases[] = {
        {"abc", "abd", false}, {"abc", "abc", true}, {"", "", true}, {"ab", "abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.eq) << c.a << " " << c.b;
}

// The high bits count milliseconds since 2020-01-01 UTC; the low 12 bits come
// from a counter that runs on across milliseconds.
TEST(Ids, TimePartAndCounter) {
    using namespace std::chrono;
    // Reading the clock before and after brackets the ids' time part without pinning it.
    const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 1577836800000LL;
    const int64_t a = next_id();
    const int64_t b = next_id();
    const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 1577836800000LL;
    EXPECT_GE(a >> 12, before);
    EXPECT_LE(b >> 12, after);
    // The mask lets the counter wrap: after 4095 the expected value is 0.
    EXPECT_EQ(((a & 0xFFF) + 1) & 0xFFF, b & 0xFFF);
}
