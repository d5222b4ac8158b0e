// The downloaded package and its staging: names, the one package kept in the
// update folder, the download with curl, and the preparation of the file to
// install. Nothing from a package leaves the update folder before its size,
// SHA-256 and signature have passed, at download and again at install.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "update/manifest.h"
#include "update/update_settings.h"

namespace mirvel {

// The record shared by the package steps.
struct UpdatePackageResult {
    bool ok = false;
    std::string code;
    std::string message;  // on success of the replacement: a notice
    std::filesystem::path file;  // the package, the payload to install, or the new executable
    int64_t size = 0;     // bytes of `file`; 0 when not read
    std::string sha256;   // the manifest's, for reporting (download only)
    std::string mode;     // "replace" for staging and replacement
};

// <dir>/<version>-<build>-<last URL segment, cleaned>; the segment loses
// query and fragment, every byte but [A-Za-z0-9._-] becomes '_', and an
// empty, "." or ".." segment becomes "update-package".
std::filesystem::path update_package_path(const std::filesystem::path& dir, const UpdateManifest& manifest);

// Deletes every regular file directly in `dir` but `keep` (by file name;
// an empty `keep` keeps nothing). Folders and links are left alone, errors
// skipped.
void remove_update_packages(const std::filesystem::path& dir, const std::filesystem::path& keep);

// Fetches the package (https only, at most `size` bytes), checks its size
// and SHA-256 here, then the signature through the verifier. Every failure
// deletes the file. Codes: UPDATE_DOWNLOAD_FAILED, UPDATE_DOWNLOAD_UNAVAILABLE,
// UPDATE_DOWNLOAD_CANCELED, UPDATE_SIZE_MISMATCH, UPDATE_SIGNATURE_INVALID and
// the verifier's.
UpdatePackageResult download_update_package(const UpdateSettings& settings, const std::string& manifest_file,
                                            const UpdateManifest& manifest, const std::filesystem::path& dir,
                                            const std::atomic<bool>* cancel);

// Checks the package again (size, SHA-256, signature) and finds the file to
// install: the package itself for no extension, ".bin" or ".exe"; for ".zip"
// the regular file (not a link) named like `executable`, shallowest first,
// extracted into `staging`. The package and `staging` must be direct
// children of the update folder. Codes: UPDATE_APPLY_UNSUPPORTED,
// UPDATE_PACKAGE_UNSUPPORTED, UPDATE_APPLY_FAILED, UPDATE_EXTRACT_FAILED,
// UPDATE_PACKAGE_PAYLOAD_MISSING, UPDATE_SIZE_MISMATCH and the verifier's.
UpdatePackageResult stage_update_package(const UpdateSettings& settings, const std::string& manifest_file,
                                         const UpdateManifest& manifest, const std::filesystem::path& package,
                                         const std::filesystem::path& staging,
                                         const std::filesystem::path& executable);

} // namespace mirvel
