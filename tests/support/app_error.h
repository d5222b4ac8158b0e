// Which AppError a call throws, for tests that compare codes in tables.
#pragma once
#include <string>

#include "core/error.h"

namespace mirvel::test {

// The code of the AppError that `fn` throws, or "" when it throws none; its
// message goes to `*message` when that is given.
template <typename Fn>
std::string error_code_of(Fn&& fn, std::string* message = nullptr) {
    try {
        fn();
    } catch (const AppError& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return "";
}

} // namespace mirvel::test
