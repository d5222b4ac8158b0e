/*
 * Turns a page's JSON message into one SecretStore call and its outcome into a JSON reply.
 * keychain_request chooses the call by action and gives the store a callback that holds its own
 * copy of reply, so the answer may come after the function has returned. Store failures are
 * replies with ok false and the code in the text, while an unknown action goes to reject.
 */
#include "desktop/keychain.h"

#include <cstdint>

namespace mirvel::desktop {

namespace {

// A stored value that is not UTF-8 reads as no token (it cannot travel to
// the page as text anyway).
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t extra = 0;
        // The lead byte tells how many bytes follow: 0xE4 announces two. C0 and C1 could only
        // begin overlong forms, and F5 upward lies beyond U+10FFFF.
        if (c < 0x80) extra = 0;
        else if (c >= 0xC2 && c <= 0xDF) extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3;
        else return false;
        // Refuses a sequence cut off by the end: with i 0, extra 2 and size 2, the last byte would
        // be missing.
        if (i + extra >= s.size() && extra > 0) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string with_code(const char* text, int code) { return std::string(text) + "（" + std::to_string(code) + "）"; }

nlohmann::json refusal(const std::string& error) { return {{"ok", false}, {"error", error}}; }

} // namespace

void keychain_request(SecretStore& store, const nlohmann::json& body, Reply reply, Reject reject) {
    const nlohmann::json empty = nlohmann::json::object();
    // A body that is not an object is read as an empty one, so it ends in reject like a missing
    // action.
    const nlohmann::json& b = body.is_object() ? body : empty;
    auto it = b.find("action");
    const std::string action = it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (action == "get") {
        store.lookup([reply](SecretResult r) {
            if (r.status == SecretResult::Status::failed) return reply(refusal(with_code("钥匙串读取失败", r.code)));
            // A missing, empty or non-UTF-8 token leaves null here, still with ok true.
            nlohmann::json out = {{"ok", true}, {"token", nullptr}};
            if (r.status == SecretResult::Status::ok && !r.value.empty() && valid_utf8(r.value)) out["token"] = r.value;
            reply(out);
        });
        return;
    }
    if (action == "set") {
        auto t = b.find("token");
        if (t == b.end() || !t->is_string() || t->get<std::string>().empty()) return reply(refusal("凭据为空"));
        store.store(t->get<std::string>(), [reply](SecretResult r) {
            if (r.status == SecretResult::Status::failed) return reply(refusal(with_code("钥匙串写入失败", r.code)));
            reply({{"ok", true}});
        });
        return;
    }
    if (action == "delete") {
        store.clear([reply](SecretResult r) {
            // Only failed is an error, so deleting an absent token succeeds.
            if (r.status == SecretResult::Status::failed) return reply(refusal(with_code("钥匙串删除失败", r.code)));
            reply({{"ok", true}});
        });
        return;
    }
    reject("未知的钥匙串操作");
}

} // namespace mirvel::desktop
