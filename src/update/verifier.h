// Checks a manifest file (and with it, optionally, a package file) against
// the configured public key. Two ways, one outcome:
//   - verifier_script set: runs "<python> <script> verify --manifest M
//     --pub K [--file P]" (exit 0 = genuine, else refused with the reason
//     as the last output line), at most verifier_time_limit long. Runs that
//     reached an exit status are remembered for the life of the process,
//     keyed by the identity (path, size, mtime, inode) of every file
//     involved, so repeated checks of unchanged files start no process.
//   - verifier_script empty: the same check in-process (Ed25519 over the
//     canonical form, see update/signature.h; package size and SHA-256
//     computed here), so a configured updater needs no Python.
// Codes: UPDATE_UNVERIFIED (no key configured), UPDATE_VERIFY_UNAVAILABLE
// (script or key missing, no exit status, time-out), UPDATE_SIGNATURE_INVALID
// (refused), UPDATE_PACKAGE_MISSING (verify_package only).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "update/update_settings.h"

namespace mirvel {

struct UpdateCheckResult;

struct PackageVerifyResult {
    bool ok = false;
    std::string code;
    std::string message;
};

// On refusal writes only `code` and `message` of `result` and returns false.
// `package_file` empty: the manifest alone.
bool verify_manifest_signature(const UpdateSettings& settings, const std::string& manifest_file,
                               const std::string& package_file, UpdateCheckResult& result);
// The package step's form: UPDATE_PACKAGE_MISSING "安装包不存在，请先下载"
// when the package is not there, else the check above with the package.
PackageVerifyResult verify_package(const UpdateSettings& settings, const std::string& manifest_file,
                                   const std::string& package_file);

// Lower-case hex SHA-256 of a file, read in chunks; empty when unreadable.
std::string file_sha256_hex(const std::filesystem::path& path);

// Forgets every remembered verifier run (tests).
void clear_verifier_cache();

} // namespace mirvel
