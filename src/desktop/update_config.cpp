/*
 * Hands out the updater's compiled-in settings; a build that defines none gets an empty manifest
 * URL, an empty key and the channel "stable", which also replaces an empty channel.
 */
#include "desktop/update_config.h"

#ifndef MIRVEL_UPDATE_MANIFEST_URL
#define MIRVEL_UPDATE_MANIFEST_URL ""
#endif
#ifndef MIRVEL_UPDATE_CHANNEL
#define MIRVEL_UPDATE_CHANNEL "stable"
#endif
#ifndef MIRVEL_UPDATE_PUBLIC_KEY
#define MIRVEL_UPDATE_PUBLIC_KEY ""
#endif

namespace mirvel::desktop {

BundledUpdateSettings bundled_update_settings() {
    BundledUpdateSettings s{MIRVEL_UPDATE_MANIFEST_URL, MIRVEL_UPDATE_CHANNEL, MIRVEL_UPDATE_PUBLIC_KEY};
    if (s.channel.empty()) s.channel = "stable";
    return s;
}

} // namespace mirvel::desktop
