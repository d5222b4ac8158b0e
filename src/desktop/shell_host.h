// What the bridge needs of the window it lives in, and of the keyring, as two
// small interfaces: the GTK shell implements them (src/desktop/gtk/), tests
// fake them. Every callback runs on the main thread, at once or later.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/paper.h"

namespace mirvel::desktop {

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // The save dialog, the name field preset; nullopt when cancelled.
    virtual void choose_save_path(const std::string& proposed_name,
                                  std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // The print dialog on the page; nullopt keeps the current settings.
    virtual void print(const std::optional<PageSetup>& setup) = 0;
    // Prints the page without a dialog to the PDF file `file`; `done` runs
    // exactly once, with true only when the file was written.
    virtual void print_pdf(const std::optional<PageSetup>& setup, const std::filesystem::path& file,
                           std::function<void(bool ok)> done) = 0;
    // "打印无法开始" with `detail` under it.
    virtual void print_failure_alert(const std::string& detail) = 0;
    // Evaluates a script in the page; its result is ignored.
    virtual void run_page_script(const std::string& script) = 0;
};

// One generic secret: the remembered local sign-in token.
struct SecretResult {
    enum class Status { ok, not_found, failed };
    Status status = Status::failed;
    int code = 0;       // the failure's code (a GError code on Linux)
    std::string value;  // lookups only
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual void lookup(std::function<void(SecretResult)> done) = 0;
    // Replaces the stored secret (one item).
    virtual void store(const std::string& secret, std::function<void(SecretResult)> done) = 0;
    // not_found when there was nothing to remove.
    virtual void clear(std::function<void(SecretResult)> done) = 0;
};

} // namespace mirvel::desktop
