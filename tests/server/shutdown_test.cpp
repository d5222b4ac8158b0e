// Stopping the server over HTTP: the loopback test, the one-shot token and
// its file, and the route with its audit row.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <arpa/inet.h>

#include <algorithm>
#include <vector>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/routes.h"
#include "core/context.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using test::eventually;

// Follows the shutdown token from its issue to its use, first on ShutdownToken alone and then
// through running servers. The route tests fetch the secret as a local operator would, by reading
// the file in the server's data directory, and send it in a request header. They cover the two
// ways to be let in, by token or by an administrator's session, and check what a refusal leaves
// untouched. Stopping happens in the background after the answer, so tests poll until the server
// is no longer running. Some tests build a second HttpServer on the services of a TestServer to
// choose its data directory or bind address.
std::string read_token(const std::filesystem::path& dir) {
    std::ifstream in(dir / ".shutdown-token", std::ios::binary);
    std::string token;
    // With NUL as the delimiter the whole file is read, line breaks included, so a trailing
    // newline would show up in the size checks. A missing file gives an empty string.
    std::getline(in, token, '\0');
    return token;
}

struct LoopbackCase {
    const char* address;
    bool loopback;
};

TEST(Loopback, OnlyTheThreeLoopbackForms) {
    const LoopbackCase cases[] = {
        {"127.0.0.1", true},  {"::1", true},          {"::ffff:127.0.0.1", true},
        {"127.0.0.2", false}, {"127.1", false},       {"localhost", false},
        {"", false},          {"10.0.0.1", false},    {"::ffff:127.0.0.2", false},
        {"::1%lo", false},    {"127.0.0.1:80", false}, {"0:0:0:0:0:0:0:1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_loopback_address(c.address), c.loopback);
    }
}

TEST(ShutdownToken, FileIsOwnerOnlyAndTheTokenWorksOnce) {
    const auto dir = test::temp_dir("token");
    const std::string path = (dir / ".shutdown-token").string();
    ShutdownToken token;
    ASSERT_TRUE(token.issue(path));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string text = read_token(dir);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(token.issued());

    // The wrong attempts come first on purpose: the right token must still work after an empty
    // value, a prefix one character short and a change of case.
    EXPECT_FALSE(token.consume(""));
    EXPECT_FALSE(token.consume(text.substr(0, 63)));
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token made of digits alone has no upper-case variant; trying it would spend the real token
    // and fail the check below.
    if (upper != text) {
        EXPECT_FALSE(token.consume(upper));
    }
    EXPECT_TRUE(token.consume(text));
    EXPECT_FALSE(token.consume(text));
    EXPECT_FALSE(token.issued());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Whatever the start finds at the path, the token file ends up a private
// regular file holding the whole token, put in place by a rename: a link is
// replaced, not followed; no temporary file is left; the umask plays no part.
TEST(ShutdownToken, AStaleFileOrLinkIsReplacedNotFollowed) {
    enum class Stale { none, link, wide_file, earlier_token };
    for (const Stale stale : {Stale::none, Stale::link, Stale::wide_file, Stale::earlier_token}) {
        SCOPED_TRACE(static_cast<int>(stale));
        const auto dir = test::temp_dir("token");
        const auto target = dir / "victim.txt";
        std::ofstream(target) << "keep me";
        const auto path = dir / ".shutdown-token";
        // Lives outside the switch so that the earlier token is still held while the new one is
        // issued over its file.
        ShutdownToken earlier;
        switch (stale) {
        case Stale::none: break;
        case Stale::link: std::filesystem::create_symlink(target, path); break;
        case Stale::wide_file:
            std::ofstream(path) << "old";
            // Opens the old file to everybody, so the 0600 expected below cannot come from a
            // private file that was already there.
            std::filesystem::permissions(path, std::filesystem::perms::all);
            break;
        case Stale::earlier_token: ASSERT_TRUE(earlier.issue(path.string())); break;
        }
        // Empty in the other cases, where the inequality below holds for any 64-character token.
        const std::string before = stale == Stale::earlier_token ? read_token(dir) : std::string();

        // With a zero umask nothing is masked away, so the private mode has to come from issue()
        // itself. The umask belongs to the whole process and is restored before the ASSERT, which
        // would leave the function on failure.
        const mode_t old_mask = ::umask(0);
        ShutdownToken token;
        const bool issued = token.issue(path.string());
        ::umask(old_mask);
        ASSERT_TRUE(issued);

        // symlink_status looks at the path itself, whereas the stat below would follow a link and
        // report on its target.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
        const std::string text = read_token(dir);
        EXPECT_EQ(text.size(), 64u);
        EXPECT_NE(text, before);
        // Had the link been followed, the token would have replaced this text.
        std::ifstream in(target);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "keep me");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        // Directory order is unspecified, so the names are sorted before the exact comparison that
        // would reveal a leftover temporary file.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".shutdown-token", "victim.txt"}));
    }
}

TEST(ShutdownToken, UnwritablePlaceIssuesNothing) {
    ShutdownToken token;
    EXPECT_FALSE(token.issue("/nonexistent-dir-for-test/.shutdown-token"));
    EXPECT_FALSE(token.issued());
    // Without an issued token there is nothing to match, whatever the caller presents.
    EXPECT_FALSE(token.consume("anything"));
}

TEST(ShutdownRoute, WrongTokenIsRefusedAndTheRightOneStopsTheServer) {
    TestServer ts;
    ApiClient client(ts);
    const std::string token = read_token(ts.data_dir());
    ASSERT_EQ(token.size(), 64u);

    // The wrong value has the right length, so it is the content that gets it refused.
    HttpResult r = client.post("/api/system/shutdown", nlohmann::json::object(),
                               {{"X-Mirvel-Shutdown-Token", std::string(64, '0')}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "UNAUTHORIZED"}, {"message", "未登录或会话已过期"}}));
    EXPECT_TRUE(ts.server().running());
    EXPECT_EQ(read_token(ts.data_dir()), token);  // a wrong token spends nothing

    r = client.post("/api/system/shutdown", nlohmann::json::object(), {{"X-Mirvel-Shutdown-Token", token}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"stopping\"}");
    // The file is already gone when the answer arrives, while the stop itself may take a little
    // longer.
    EXPECT_FALSE(std::filesystem::exists(ts.data_dir() / ".shutdown-token"));
    EXPECT_TRUE(ts.server().shutdown_requested());
    EXPECT_TRUE(eventually([&] { return !ts.server().running(); }));

    AuditFilter f;
    f.entity = "system";
    auto rows = audit_all(ts.db(), f);
    // A single row shows that the refused attempt above left no shutdown entry.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "shutdown");
    EXPECT_EQ(rows[0].entity_id, 0);
    EXPECT_EQ(rows[0].entity_no, "");
    EXPECT_EQ(rows[0].detail, "来源=token 客户端=127.0.0.1");
}

// A non-loopback address of this machine, or empty when it has none.
std::string external_ipv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        // getifaddrs may list interfaces without an address, so the pointer is checked before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
        // rfind with position 0 tests for a prefix; the loop ends at the first address that lacks
        // it.
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST(ShutdownRoute, OnlyFromThisMachine) {
    const std::string ip = external_ipv4();
    if (ip.empty()) GTEST_SKIP() << "no non-loopback address to connect from";
    TestServer ts;  // for its database and services
    const auto dir = test::temp_dir("shutdown-remote");
    ServerInfo info;
    info.mode = "server";
    // A directory of its own keeps this server's token file apart from the one that ts wrote.
    info.data_dir = dir;
    HttpServer server(ts.services().for_server(), info, "", all_module_routes(ts.services()));
    // Binds every interface so that the external address reaches it too; port 0 lets the system
    // pick a free one.
    const int port = server.bind("0.0.0.0", 0);
    server.serve_async();
    const std::string token = read_token(dir);

    ApiClient remote(port, ip);
    HttpResult r = remote.post("/api/system/shutdown", nlohmann::json::object(), {{"X-Mirvel-Shutdown-Token", token}});
    // The right token does not help from a non-loopback address: the answer is 403, not the 401 of
    // a wrong token.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "FORBIDDEN"}, {"message", "仅允许本机访问"}}));
    EXPECT_TRUE(server.running());

    // The token was not spent: the same request from loopback works.
    ApiClient local(port);
    r = local.post("/api/system/shutdown", nlohmann::json::object(), {{"X-Mirvel-Shutdown-Token", token}});
    EXPECT_EQ(r.status, 200);
    server.stop();
}

} // namespace
} // namespace mirvel

namespace mirvel {
namespace {

TEST(ShutdownRoute, AnAdministratorsSessionNeedsNoToken) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    HttpResult r = admin.post("/api/system/shutdown");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"stopping\"}");
    // The token stays valid: it was not looked at.
    EXPECT_TRUE(ts.server().shutdown_token().issued());
    EXPECT_TRUE(eventually([&] { return !ts.server().running(); }));
    AuditFilter f;
    f.entity = "system";
    auto rows = audit_all(ts.db(), f);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, "来源=session 客户端=127.0.0.1");
    // The session supplies the actor, and the detail records that it was the session that let the
    // request in.
    EXPECT_EQ(rows[0].actor, "admin");
}

TEST(ShutdownRoute, OtherRolesNeedTheToken) {
    TestServer ts;
    test::add_user(ts, "op1", "operator", "operator-password-1");
    ApiClient op = test::signed_in_client(ts, "op1", "operator-password-1");
    HttpResult r = op.post("/api/system/shutdown");
    // A signed-in user without the role gets 403, where a caller with neither session nor valid
    // token gets 401.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (nlohmann::json{{"code", "FORBIDDEN"}, {"message", "仅管理员可关闭服务"}}));
    EXPECT_TRUE(ts.server().running());

    r = op.post("/api/system/shutdown", nlohmann::json::object(),
                {{"X-Mirvel-Shutdown-Token", read_token(ts.data_dir())}});
    EXPECT_EQ(r.status, 200);
    AuditFilter f;
    f.entity = "system";
    auto rows = audit_all(ts.db(), f);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, "来源=token 客户端=127.0.0.1");
    // The token let the request in, yet the row still names the user whose session came with it.
    EXPECT_EQ(rows[0].actor, "op1");
}

} // namespace
} // namespace mirvel

namespace mirvel {
namespace {

TEST(ShutdownRoute, WithoutATokenFileOnlyAnAdministratorsSessionWorks) {
    TestServer ts;  // for its database and services
    ApiClient admin = test::admin_client(ts);
    ServerInfo info;
    info.mode = "server";
    // The parent directories do not exist, so the token file cannot be created; the server must
    // still start and serve.
    info.data_dir = test::temp_dir("shutdown-unwritable") / "missing" / "dir";
    HttpServer server(ts.services().for_server(), info, "", all_module_routes(ts.services()));
    EXPECT_FALSE(server.shutdown_token().issued());
    const int port = server.bind("127.0.0.1", 0);
    server.serve_async();

    ApiClient client(port);
    // Includes the empty string, which must not match a token that was never issued.
    for (const std::string& value : {std::string(64, '0'), std::string("x"), std::string()}) {
        SCOPED_TRACE(value);
        HttpResult r = client.post("/api/system/shutdown", nlohmann::json::object(),
                                   {{"X-Mirvel-Shutdown-Token", value}});
        EXPECT_EQ(r.status, 401);
    }
    EXPECT_TRUE(server.running());

    // Signs in to this second server on its own port; the admin client above is connected to ts.
    ApiClient signed_in(port);
    ASSERT_EQ(test::sign_in(signed_in, "admin", test::kTestAdminPassword).status, 200);
    EXPECT_EQ(signed_in.post("/api/system/shutdown").status, 200);
    EXPECT_TRUE(eventually([&] { return !server.running(); }));
    server.stop();
}

} // namespace
} // namespace mirvel
