/*
 * Builds the signed manifests and key pairs that the updater tests feed to the product. A test
 * takes the JSON from base_manifest, changes what it needs and hands it to write_signed, which
 * writes the file and then has update_tool.py sign it in a child process. Key pairs come from the
 * same tool and are kept for the life of the test program, so the file a test signs and the public
 * key named by file_settings match.
 */
#include "update_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/paths.h"
#include "update/process_runner.h"

namespace mirvel::test {

nlohmann::json base_manifest() {
    return {{"manifest_version", 1},
            {"key_id", "test-key"},
            {"platform", "linux"},
            {"channel", "stable"},
            {"version", "1.0.3"},
            {"build", 202611190002LL},
            {"url", "https://127.0.0.1/pkg/mirvel-inventory.bin"},
            {"sha256", std::string(64, 'a')},
            {"size", 4},
            {"published_at", "2026-11-19T00:00:00Z"},
            {"schema_min", 1},
            {"schema_max", 100},
            {"api_min", 1},
            {"api_max", 1},
            {"signature", "placeholder"}};
}

std::string python() {
    // The error_code overload keeps a failed lookup from throwing; it simply counts as "not there"
    // and the name is left to PATH.
    std::error_code ec;
    return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

std::filesystem::path update_tool() { return source_dir() / "tools" / "update_tool.py"; }

namespace {

KeyPair make_keys(const std::string& tag) {
    const auto dir = temp_dir("keys-" + tag);
    KeyPair k{dir / "update.key", dir / "update.pub"};
    const ProcessResult r = run_process_capture(
        python(), {update_tool().string(), "keygen", "--private", k.private_key.string(), "--public", k.public_key.string()});
    // A function that returns a value can't use ASSERT, so a failed keygen is recorded here and
    // the paths are returned all the same.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return k;
}

} // namespace

const KeyPair& test_keys() {
    // The static runs keygen on the first call and hands out the same pair from then on, which
    // also serves the default arguments in the header.
    static const KeyPair keys = make_keys("test");
    return keys;
}

const KeyPair& other_keys() {
    static const KeyPair keys = make_keys("other");
    return keys;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that can't be opened gives an empty string, not an error.
    s << in.rdbuf();
    return s.str();
}

void sign_file(const std::filesystem::path& path, const KeyPair& keys, const std::filesystem::path& package) {
    std::vector<std::string> args = {update_tool().string(), "sign", "--manifest", path.string(), "--key",
                                     keys.private_key.string()};
    // Without a package the tool gets no --file, and the size and sha256 already in the manifest
    // are what gets signed.
    if (!package.empty()) {
        args.push_back("--file");
        args.push_back(package.string());
    }
    const ProcessResult r = run_process_capture(python(), args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

void write_signed(const std::filesystem::path& path, const nlohmann::json& manifest, const KeyPair& keys,
                  const std::filesystem::path& package) {
    write_file(path, manifest.dump(2));
    sign_file(path, keys, package);
}

UpdateSettings file_settings(const std::filesystem::path& manifest) {
    UpdateSettings s;
    s.manifest_file = manifest.string();
    s.channel = "stable";
    s.public_key_file = test_keys().public_key.string();
    return s;
}

} // namespace mirvel::test
