// The remembered local sign-in token in the desktop keyring (libsecret, the
// Secret Service on the session bus): one item with the attributes service
// and account "admin" in the default collection. A locked keyring that never
// unlocks would hang a call for good, so each call has a time limit.
#pragma once
#include <chrono>

#include "desktop/shell_host.h"

namespace mirvel::desktop::gtk {

class LibsecretStore : public SecretStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds limit = std::chrono::seconds(15)) : limit_(limit) {}
    void lookup(std::function<void(SecretResult)> done) override;
    void store(const std::string& secret, std::function<void(SecretResult)> done) override;
    void clear(std::function<void(SecretResult)> done) override;

private:
    std::chrono::milliseconds limit_;
};

// True when the session bus has org.freedesktop.secrets or can start it.
// Without it the page is not offered "本机免输": nothing would keep the token.
bool secret_service_available();

} // namespace mirvel::desktop::gtk
