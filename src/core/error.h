// The one exception type of the system: a message for the user plus a
// machine-readable code (upper-case words joined by underscores).
#pragma once
#include <stdexcept>
#include <string>

namespace mirvel {

class AppError : public std::runtime_error {
public:
    AppError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

} // namespace mirvel
