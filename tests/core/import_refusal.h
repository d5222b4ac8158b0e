// The reader tests' view of a refused upload.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error.h"

namespace mirvel::test {

// The IMPORT_INVALID message of whatever fn throws, or "" when it does not.
inline std::string refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "IMPORT_INVALID");
        return e.what();
    }
    return "";
}

} // namespace mirvel::test
