// Row identifiers and random tokens shared by the whole system.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirvel {

// Milliseconds since 2020-01-01 UTC shifted left 12 bits, low bits from a
// process-wide counter that is never reset.
int64_t next_id();
// n bytes from the OS CSPRNG as 2n lower-case hex characters.
std::string random_hex(size_t n);
// Equal-length secrets are compared without early exit.
bool constant_time_equals(const std::string& a, const std::string& b);

} // namespace mirvel
