// The page-to-shell bridge: every script message the page posts arrives here
// by name with its body as JSON, and turns into calls on the ShellHost, the
// SecretStore or the updater. Messages of the wrong shape never raise: a
// mistyped member counts as absent. Main thread only.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/keychain.h"
#include "desktop/shell_host.h"

namespace mirvel::desktop {

class Dispatcher {
public:
    // `secrets` null: no keyring on this session, `mirvelKeychain` is not offered.
    Dispatcher(ShellHost& host, SecretStore* secrets);

    // Names registered without a reply, and with one (a promise in the page).
    std::vector<std::string> plain_messages() const;
    std::vector<std::string> reply_messages() const;

    // A message without reply; unknown names are ignored.
    void post(const std::string& name, const nlohmann::json& body);
    // A message with reply; exactly one of `reply` or `reject` runs, now or
    // later. Unknown names are rejected.
    void post_with_reply(const std::string& name, const nlohmann::json& body, Reply reply, Reject reject);

    // The page's last pushed unsaved-input state.
    bool dirty() const { return dirty_; }
    void clear_dirty() { set_dirty(false); }
    // Runs when the flag changes (the shell inhibits logout while dirty).
    std::function<void(bool)> on_dirty_change;

    // Messages whose names begin with "mirvelUpdate" go here when set.
    std::function<void(const std::string& name, const nlohmann::json& body)> update_handler;
    std::vector<std::string> update_messages;

private:
    void set_dirty(bool dirty);
    void print(const nlohmann::json& body);
    void save_pdf(const nlohmann::json& body);
    void finish_pdf(const char* result);
    void save_export(const nlohmann::json& body, Reply reply);

    ShellHost& host_;
    SecretStore* secrets_;
    bool dirty_ = false;
};

} // namespace mirvel::desktop
