// A host that records what the bridge asked of it and answers the save
// dialog as told, and a keyring held in memory.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell_host.h"

namespace mirvel::desktop::test {

std::string setup_text(const std::optional<PageSetup>& s);

class FakeHost : public ShellHost {
public:
    std::vector<std::string> calls;
    std::optional<std::filesystem::path> save_answer;  // nullopt: cancel
    bool pdf_ok = true;
    std::string pdf_bytes = "%PDF-1.5 fake";

    void choose_save_path(const std::string& name,
                          std::function<void(std::optional<std::filesystem::path>)> done) override {
        calls.push_back("save:" + name);
        done(save_answer);
    }
    void print(const std::optional<PageSetup>& setup) override { calls.push_back("print:" + setup_text(setup)); }
    void print_pdf(const std::optional<PageSetup>& setup, const std::filesystem::path& file,
                   std::function<void(bool)> done) override;
    void print_failure_alert(const std::string& detail) override { calls.push_back("alert:" + detail); }
    void run_page_script(const std::string& script) override { calls.push_back("script:" + script); }
};

class FakeStore : public SecretStore {
public:
    std::optional<std::string> item;  // the one stored secret
    int fail_code = 0;                // non-zero: every call fails with it
    int calls = 0;

    void lookup(std::function<void(SecretResult)> done) override;
    void store(const std::string& secret, std::function<void(SecretResult)> done) override;
    void clear(std::function<void(SecretResult)> done) override;
};

} // namespace mirvel::desktop::test
