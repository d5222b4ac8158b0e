// One small shop with every document kind in every state a report sees,
// made through the API on the real server while the wall clock is pinned at
// 2026-04-15 10:00:00 (UTC+8). Its row ids, numbers and stamps are the same
// on every run, so whole answers can be kept as golden files.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "support/test_server.h"

namespace mirvel::test {

class GoldenShop {
public:
    // Builds the shop; throws std::runtime_error naming the request that
    // was refused.
    GoldenShop();
    ~GoldenShop();

    ApiClient& admin() { return *admin_; }
    // `path` with every "{name}" replaced by the id of that name.
    std::string expand(const std::string& path) const;

private:
    void build();
    int64_t add(const std::string& name, const std::string& path, const nlohmann::json& body);
    int64_t document(const std::string& name, nlohmann::json body);

    std::unique_ptr<TestServer> server_;
    std::unique_ptr<ApiClient> admin_;
    std::map<std::string, int64_t> ids_;
    int requests_ = 0;
};

} // namespace mirvel::test
