// Bounds on money that entry accepts, in cents. No trading business comes
// near them, and they keep every sum inside 64 bits for any realistic number
// of documents: 2^63 cents is about 92,000 documents at the amount bound.
// A sum that overflows all the same (a database written before the bounds,
// or more documents than that) is refused by Stmt::step as "AMOUNT_OVERFLOW",
// never wrapped.
#pragma once
#include <cstdint>

namespace mirvel {

inline constexpr int64_t kMaxUnitPriceCents = 1'000'000'000'000;  // 100 亿元
inline constexpr int64_t kMaxAmountCents = 100'000'000'000'000;   // 1 万亿元, a line or a document
inline constexpr const char* kAmountOutOfRange = "金额超出允许范围";
// A sum that left 64 bits: "AMOUNT_OVERFLOW" with this text.
inline constexpr const char* kSumOutOfRange = "金额合计超出可计算的范围，请缩小查询范围";

// |cents| within kMaxAmountCents.
constexpr bool amount_in_range(int64_t cents) { return cents >= -kMaxAmountCents && cents <= kMaxAmountCents; }

} // namespace mirvel
