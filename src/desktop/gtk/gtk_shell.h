// The desktop window on Linux: a GtkWindow with the menus, a WebKitWebView on
// the local server's page, the script-message bridge wired to the
// Dispatcher, printing and PDF through WebKitPrintOperation, the page's file
// inputs, the close confirmation and the minimum-version block. The dialogs
// sit behind ShellDialogs so a test can answer them. Main thread only.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/dispatcher.h"
#include "desktop/http_fetch.h"
#include "desktop/shell_host.h"

namespace mirvel::desktop::gtk {

struct OpenFilesRequest {
    bool multiple = false;
    std::string pattern;             // "*.xlsx"
    std::string mime_type;           // the xlsx MIME type
    std::filesystem::path folder;    // XDG Downloads, else Documents, else home
};

// Every dialog the shell shows. Answers arrive through the callbacks, on the
// main thread, at once or later.
class ShellDialogs {
public:
    virtual ~ShellDialogs() = default;
    // "还有未保存的内容": true for "退出".
    virtual void confirm_exit(GtkWindow* parent, std::function<void(bool quit)> done) = 0;
    virtual void choose_save_path(GtkWindow* parent, const std::string& proposed_name,
                                  std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    virtual void choose_open_files(GtkWindow* parent, const OpenFilesRequest& request,
                                   std::function<void(std::vector<std::filesystem::path>)> done) = 0;
    virtual void alert(GtkWindow* parent, const std::string& message, const std::string& detail) = 0;
};

// The native GTK dialogs (file choosers through GtkFileChooserNative).
std::unique_ptr<ShellDialogs> native_dialogs();

struct ShellOptions {
    std::string start_url;
    std::string title;
    ShellDialogs* dialogs = nullptr;  // required; not owned
    SecretStore* secrets = nullptr;   // null: no keyring, no mirvelKeychain
    JsonFetch health_fetch;           // empty: the real read of /api/health
    // The update messages and where they go (none: not registered).
    std::vector<std::string> update_messages;
    std::function<void(const std::string&, const nlohmann::json&)> update_handler;
};

class GtkShell : public ShellHost {
public:
    // `app` may be null (tests): the window then belongs to no application.
    GtkShell(GtkApplication* app, ShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    bool blocked() const { return blocked_; }
    // The window is gone (closed by the user or unasked).
    bool closed() const { return window_ == nullptr; }
    // Runs once when the window is gone.
    std::function<void()> on_closed;

    // Checks the minimum version, then loads the start page or the block page.
    void start();
    // As the window's close button and 退出: asks when there is unsaved input.
    void request_close();
    // Closes without asking (server stopped, a signal, the updater).
    void close_unasked();

    // ShellHost
    void choose_save_path(const std::string& proposed_name,
                          std::function<void(std::optional<std::filesystem::path>)> done) override;
    void print(const std::optional<PageSetup>& setup) override;
    void print_pdf(const std::optional<PageSetup>& setup, const std::filesystem::path& file,
                   std::function<void(bool ok)> done) override;
    void print_failure_alert(const std::string& detail) override;
    void run_page_script(const std::string& script) override;

    // Signal entry points (public for the C callbacks).
    gboolean on_delete_event();
    void on_destroy();
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean on_file_chooser(WebKitFileChooserRequest* request);
    void on_message(const std::string& name, JSCValue* value);
    gboolean on_message_with_reply(const std::string& name, JSCValue* value, WebKitScriptMessageReply* reply);
    void menu_action(const std::string& id);

private:
    void build_window(GtkApplication* app);
    GtkWidget* build_menu_bar();
    void register_messages();
    bool from_local_origin() const;
    void show_block_page(const std::string& current, const std::string& minimum);
    bool check_minimum_and_maybe_block();
    void dirty_changed(bool dirty);
    void show_about();
    GtkPrintSettings* settings_copy() const;

    GtkApplication* app_;
    ShellOptions options_;
    std::string local_origin_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    GtkPrintSettings* print_settings_ = nullptr;  // shared: the printer and choices carry over
    Dispatcher dispatcher_;
    bool blocked_ = false;
    bool closing_ = false;
    bool confirming_ = false;
    guint inhibit_cookie_ = 0;
    std::vector<std::string> registered_;
};

// The virtual printer that writes PDF files (found by capability: its name
// is translated); empty when there is none.
std::string pdf_printer_name();

} // namespace mirvel::desktop::gtk
