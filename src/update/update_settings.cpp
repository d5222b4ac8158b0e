/*
 * Turns configured update keys into the settings a check runs with, builds the query a server asks
 * about itself, and creates owner-only folders. make_update_settings only computes values and
 * paths and touches no disk; make_private_dirs is the part that creates or narrows folders.
 * Settings without a matching key, such as the cache age and the verifier's time limit, keep their
 * defaults.
 */
#include "update/update_settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/product_version.h"

namespace mirvel {

std::filesystem::path update_download_dir(const std::filesystem::path& data_dir) { return data_dir / "updates"; }

UpdateSettings make_update_settings(const std::filesystem::path& data_dir, const UpdateKeys& keys) {
    UpdateSettings s;
    s.manifest_file = keys.manifest_file;
    s.manifest_url = keys.manifest_url;
    if (!keys.manifest_url.empty()) {
        // With data directory /d and channel "beta" the cache is
        // /d/updates/manifest/beta/manifest.json; an empty channel uses the "stable" folder.
        const std::string channel = keys.channel.empty() ? "stable" : keys.channel;
        s.manifest_cache_path = (update_download_dir(data_dir) / "manifest" / channel / "manifest.json").string();
    }
    s.channel = keys.channel;
    s.min_supported_version = keys.min_supported_version;
    s.rollout_percent = keys.rollout_percent;
    s.public_key_file = keys.public_key_file;
    s.verifier_python = keys.verifier_python;
    s.verifier_script = keys.verifier_script;
    return s;
}

UpdateQuery self_update_query(const std::string& running_version, const std::string& channel, int32_t schema_version,
                              const std::filesystem::path& data_dir) {
    UpdateQuery q;
    q.current_version = running_version;
    q.build = current_build_number();
    q.channel = channel.empty() ? "stable" : channel;
    q.platform = update_platform();
    q.schema_version = schema_version;
    q.api_version = current_api_version();
    q.skip_os_check = true;
    q.install_id = "server:" + data_dir.string();
    return q;
}

bool make_private_dirs(const std::filesystem::path& root, const std::filesystem::path& dir) {
    std::error_code ec;
    // Parents above `root` get the usual mode and are not narrowed. An error here is dropped
    // because the mkdir of `root` then fails with its own errno.
    std::filesystem::create_directories(root.parent_path(), ec);
    std::filesystem::path current = root;
    const auto narrow = [](const std::filesystem::path& p) {
        if (::mkdir(p.c_str(), 0700) != 0) {
            if (errno != EEXIST) return false;
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            // 0755 & 077 is 055, so that folder is narrowed; 0700 gives 0 and is left untouched.
            if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) return false;
        }
        return true;
    };
    if (!narrow(current)) return false;
    const std::filesystem::path rel = dir.lexically_relative(root);
    if (rel.empty() || rel == ".") return true;
    for (const auto& part : rel) {
        // Checked before each step down, so a path leading out of `root` is refused before
        // anything outside it is created or narrowed.
        if (part == "..") {
            errno = EINVAL;
            return false;
        }
        current /= part;
        if (!narrow(current)) return false;
    }
    return true;
}

} // namespace mirvel
