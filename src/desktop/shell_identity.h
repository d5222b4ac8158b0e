// What a desktop bundle would carry in its property list, as constants of
// this build: the application id (GtkApplication and the keychain service
// are named after it), the version and the build number.
#pragma once
#include <cstdint>
#include <string>

#include "core/product_version.h"

namespace mirvel::desktop {

inline constexpr const char* kAppId = "cn.mirvel.Inventory";
// The libsecret "service" attribute of the remembered local sign-in token.
inline constexpr const char* kKeychainService = "cn.mirvel.Inventory.local-remember";
inline constexpr const char* kKeychainAccount = "admin";
inline constexpr const char* kProductTitle = "青柚进销存";

// From the build identity, so a test release reports its own.
inline std::string shell_version() { return current_product_version(); }
inline int64_t shell_build() { return current_build_number(); }

} // namespace mirvel::desktop
