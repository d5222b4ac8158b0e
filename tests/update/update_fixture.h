// What the updater tests share: a valid manifest to change one member at a
// time, the shipped signing tool with a key pair it made, files written and
// signed in a scratch folder.
#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "update/update_settings.h"

namespace mirvel::test {

// A valid manifest: linux, stable, 1.0.3 build 202611190002, schema 1-100,
// API 1-1, a 4-byte package, a placeholder signature.
nlohmann::json base_manifest();

// Debian's interpreter when present (it has python3-cryptography), else
// whatever "python3" is on PATH.
std::string python();
std::filesystem::path update_tool();

struct KeyPair {
    std::filesystem::path private_key;
    std::filesystem::path public_key;
};
// One key pair per test program, made by the shipped tool.
const KeyPair& test_keys();
// Another pair, for "signed by someone else".
const KeyPair& other_keys();

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Writes `manifest` (as given text or dumped) and signs it in place with the
// shipped tool; with `package`, size and sha256 are taken from it first.
void write_signed(const std::filesystem::path& path, const nlohmann::json& manifest, const KeyPair& keys = test_keys(),
                  const std::filesystem::path& package = {});
void sign_file(const std::filesystem::path& path, const KeyPair& keys = test_keys(),
               const std::filesystem::path& package = {});

// Settings for a local manifest checked in-process with the test key.
UpdateSettings file_settings(const std::filesystem::path& manifest);

} // namespace mirvel::test
