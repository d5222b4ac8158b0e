// The embedded front end: the table and its lookup, and the three static
// routes, both over the real table and over an empty one.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "server/resources.h"
#include "server/server_routes.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;

// Checks the front end built into the binary from two sides: by calling the table and its lookup
// directly, and by fetching the same paths over HTTP. The expected paths are rebuilt from the
// source tree on each run, so a file added under web/ but not embedded fails the comparison. The
// table tests compare bytes and types with the disk, and the route tests compare answers with the
// table. The last test puts a lookup that finds nothing behind the same routes.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file the build embeds: all regular files under web/, no hidden ones,
// nothing under node_modules; the sources in web/app/ become one "/app.js".
std::set<std::string> web_files() {
    std::set<std::string> out;
    const auto root = test::source_dir() / "web";
    // A default-constructed iterator is the end of the walk. The increment is what descends into a
    // directory, so a skipped directory must have its recursion switched off before the loop goes
    // on; a bare continue would still visit its contents.
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind('.', 0) == 0 || name == "node_modules") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // The whole path is compared, so just the app directory directly under web/ collapses into
        // one entry; a directory of the same name deeper down is walked like the rest.
        if (it->is_directory() && it->path() == root / "app") {
            it.disable_recursion_pending();
            out.insert("/app.js");
            continue;
        }
        // generic_string() gives forward slashes on every platform, so web/img/a.png becomes
        // "/img/a.png", the form of a request path.
        if (it->is_regular_file()) out.insert("/" + std::filesystem::relative(it->path(), root).generic_string());
    }
    return out;
}

// Where the bytes of an embedded file come from: the joined page script is
// written to the build directory, everything else is web/ as it is.
std::filesystem::path web_source(const std::string& path) {
    if (path == "/app.js") return test::binary_path().parent_path() / "web" / "app.js";
    // The leading slash has to go: appending an absolute path with operator/ would discard the
    // source directory on the left.
    return test::source_dir() / "web" / path.substr(1);
}

std::string expected_mime(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "application/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/octet-stream";
    if (ext == ".webmanifest") return "application/manifest+json";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".png") return "image/png";
    return "";
}

TEST(Resources, TableHoldsEveryWebFileSortedWithItsType) {
    const auto files = web_files();
    // Equal counts, strictly rising paths (so no duplicates) and a hit for each file on disk
    // together prove that the table holds nothing extra.
    ASSERT_EQ(resources::count(), files.size());
    // Writing i + 1 < count() keeps an empty table out of the loop, where count() - 1 would wrap
    // around.
    for (size_t i = 0; i + 1 < resources::count(); ++i) {
        EXPECT_LT(resources::kResources[i].path, resources::kResources[i + 1].path);
    }
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        resources::Resource r;
        ASSERT_TRUE(resources::find(path, r));
        EXPECT_EQ(r.path, path);
        const std::string mime = expected_mime(path);
        if (!mime.empty()) {
            EXPECT_EQ(r.mime, mime);
        }
        // Compared as a whole without printing: some files are large.
        EXPECT_TRUE(std::string(r.data) == read_file(web_source(path)))
            << "embedded bytes differ from web" << path;
    }
}

TEST(Resources, LookupIsExact) {
    resources::Resource r;
    if (!resources::find("/index.html", r)) GTEST_SKIP() << "no index.html in web/";
    const char* misses[] = {"/Index.html", "/index.html/", "index.html", "/index.html?x=1", "/", "", "/index.htm"};
    for (const char* path : misses) {
        SCOPED_TRACE(path);
        // The marker text shows that a failed lookup leaves the caller's path as it was.
        resources::Resource out{"keep", "keep", "keep"};
        EXPECT_FALSE(resources::find(path, out));
        EXPECT_EQ(out.path, "keep");
    }
}

TEST(StaticRoutes, ServeTheEmbeddedFiles) {
    resources::Resource index;
    if (!resources::find("/index.html", index)) GTEST_SKIP() << "no index.html in web/";
    TestServer ts;
    ApiClient client(ts);
    HttpResult root = client.get("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.header("Cache-Control"), "no-cache");
    EXPECT_EQ(root.body, std::string(index.data));
    HttpResult same = client.get("/index.html");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, root.body);

    for (const auto& path : web_files()) {
        SCOPED_TRACE(path);
        HttpResult r = client.get(path);
        EXPECT_EQ(r.status, 200);
        resources::Resource file;
        ASSERT_TRUE(resources::find(path, file));
        EXPECT_EQ(r.header("Content-Type"), std::string(file.mime));
        // The length is enough to catch a cut body here, since the table test compares the bytes
        // themselves with the disk.
        EXPECT_EQ(r.body.size(), file.data.size());
    }
}

TEST(StaticRoutes, MissingFilesAnswerNotFound) {
    TestServer ts;
    ApiClient client(ts);
    const char* misses[] = {"/nope.js", "/gen/nope.js", "/../index.html", "/INDEX.HTML", "/api"};
    for (const char* path : misses) {
        SCOPED_TRACE(path);
        HttpResult r = client.get(path);
        test::expect_envelope(r, 404, "NOT_FOUND", "请求的地址不存在");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
    // Outside the catch-all's characters: the library finds no route, and
    // its 404 gets the same envelope.
    test::expect_envelope(client.get("/a%20b"), 404, "NOT_FOUND", "请求的地址不存在");
}

bool empty_table(std::string_view, resources::Resource&) { return false; }

TEST(StaticRoutes, WithoutEmbeddedFiles) {
    httplib::Server library;
    register_static_routes(library, &empty_table);
    // Binding comes before the thread starts, so the port is known and already reserved when the
    // client is made. A failed bind gives a value that is not positive.
    const int port = library.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread loop([&] { library.listen_after_bind(); });
    while (!library.is_running()) std::this_thread::yield();

    ApiClient client(port);
    HttpResult root = client.get("/");
    // With nothing embedded the three routes differ: the page explains itself with a 503, the icon
    // is an empty 204, and any other file is a plain 404.
    EXPECT_EQ(root.status, 503);
    EXPECT_EQ(root.header("Cache-Control"), "no-store");
    EXPECT_EQ(root.json(), (nlohmann::json{{"code", "NO_WEB_ASSET"},
                                           {"message", "未内嵌前端资源（开发态请使用 dev server）"}}));
    HttpResult icon = client.get("/favicon.ico");
    EXPECT_EQ(icon.status, 204);
    EXPECT_EQ(icon.body, "");
    EXPECT_EQ(client.get("/app.js").status, 404);

    // stop() makes the blocking listen call return, and only then can join() finish. Destroying
    // the thread object unjoined would terminate the process.
    library.stop();
    loop.join();
}

} // namespace
} // namespace mirvel
