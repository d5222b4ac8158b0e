// The desktop updater's settings compiled into this build (CMake cache
// variables MIRVEL_UPDATE_MANIFEST_URL, MIRVEL_UPDATE_CHANNEL and
// MIRVEL_UPDATE_PUBLIC_KEY): an empty manifest URL turns updates off.
#pragma once
#include <string>

namespace mirvel::desktop {

struct BundledUpdateSettings {
    std::string manifest_url;
    std::string channel;
    std::string public_key;
};

BundledUpdateSettings bundled_update_settings();

} // namespace mirvel::desktop
