// The page's keychain messages ("get", "set", "delete") answered over a
// SecretStore. Failures are reported only in the reply, never logged (the
// token must not reach a log line).
#pragma once
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/shell_host.h"

namespace mirvel::desktop {

using Reply = std::function<void(const nlohmann::json&)>;
using Reject = std::function<void(const std::string&)>;

// Answers exactly once: `reply` with {ok, token|error}, or `reject` with
// "未知的钥匙串操作" for a missing or unknown action.
void keychain_request(SecretStore& store, const nlohmann::json& body, Reply reply, Reject reject);

} // namespace mirvel::desktop
