// Bounds on money that entry accepts, in cents. No trading business comes
// near them, and they keep every sum inside 64 bits for any realistic number
// of documents: 2^63 cents is about 92,000 documents at the amount bound.
// A sum that overflows all the same (a database written before the bounds,
// or more documents than that) is refused by Stmt::step as "AMOUNT_OVERFLOW",
// never wrapped.
#pragma once
#include <cstdint>

#include "core/error.h"

namespace mirvel {

inline constexpr int64_t kMaxUnitPriceCents = 1'000'000'000'000;  // 100 亿元
inline constexpr int64_t kMaxAmountCents = 100'000'000'000'000;   // 1 万亿元, a line or a document
inline constexpr const char* kAmountOutOfRange = "金额超出允许范围";
// A sum that left 64 bits: "AMOUNT_OVERFLOW" with this text.
inline constexpr const char* kSumOutOfRange = "金额合计超出可计算的范围，请缩小查询范围";

// Sums and differences that a read answers (reports, prints, the fund
// ledger): beyond 64 bits they are refused with "AMOUNT_OVERFLOW", as
// SQLite's own sums are, never wrapped.
[[noreturn]] inline void throw_sum_overflow() { throw AppError("AMOUNT_OVERFLOW", kSumOutOfRange); }
inline int64_t read_sum(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw_sum_overflow();
    return r;
}
inline int64_t read_difference(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) throw_sum_overflow();
    return r;
}

// |cents| within kMaxAmountCents.
constexpr bool amount_in_range(int64_t cents) { return cents >= -kMaxAmountCents && cents <= kMaxAmountCents; }

} // namespace mirvel
