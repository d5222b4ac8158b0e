// End to end, as child processes in a scratch folder (never the build
// output): a copy of the built program serves in network mode, downloads a
// signed release from a local HTTPS server and installs it; the replacement
// script swaps the executable and restarts it, or rolls back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/paths.h"
#include "support/test_server.h"
#include "support/web_server.h"
#include "update/process_runner.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The password set before the server first starts; admin() replaces it with the same text plus
// "-2" when a change is demanded.
constexpr const char* kPassword = "install-test-password";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the permissions change. By default the file is readable and writable by its owner
    // alone.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, perms);
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
    // The port in the address is left at 0, which makes the system pick one; getsockname then
    // tells which. The socket is closed again so that the server can bind the port. If binding
    // fails the result is 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// Signal 0 delivers nothing and just asks whether the process can be signaled. An ended child that
// nobody has waited for still counts as present, so the test's own child is collected with waitpid
// instead.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// What a failed release leaves for the old build to refuse.
std::string raising_release(const fs::path& snapshot) {
    // A shell script posing as release 1.0.3. Asked for --version it answers like a good release;
    // started as a server it finds the folder after --data, sets the schema version of app.db to
    // 999 and exits with 1. It copies the database just before exiting, so any later write would
    // show as a difference from the snapshot.
    return "#!/bin/sh\n"
           "[ \"$1\" = --version ] && { echo 1.0.3; exit 0; }\n"
           "D=\n"
           "while [ $# -gt 0 ]; do [ \"$1\" = --data ] && D=$2; shift; done\n" +
           python() +
           " -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute(\"PRAGMA user_version=999\"); "
           "c.commit(); c.close()' \"$D/app.db\"\n"
           "cp \"$D/app.db\" '" + snapshot.string() + "'\n"
           "exit 1\n";
}

// Holds one installation in a scratch folder and the steps to update it. A test calls publish,
// start_server and install in that order, then waits for the version it expects on the health
// route. The port and data folder stay the same throughout, so the process started by the
// replacement script is found where the first one was.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        web_.trust();
        dir_ = test::temp_dir("install");
        exe_ = dir_ / "bin" / "mirvel-inventory";
        data_ = dir_ / "data";
        fs::create_directories(exe_.parent_path());
        // The install overwrites its own executable, so the test must work on a copy.
        fs::copy_file(test::binary_path(), exe_);
        fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        // Kept to prove after a rollback that the old program is back byte for byte.
        original_ = read_file(exe_);
        port_ = free_port();
        const fs::path keys = dir_ / "keys";
        fs::create_directories(keys);
        tool({"keygen", "--private", (keys / "update.key").string(), "--public", (keys / "update.pub").string()});
        key_ = keys / "update.key";
        // Written before the program first runs on this folder. The manifest address may be
        // configured now although nothing is served there until publish is called.
        write_file(data_ / "config.toml",
                   "[update]\n"
                   "manifest_url = \"" + web_.url("/manifest.json") + "\"\n"
                   "public_key_file = \"" + (keys / "update.pub").string() + "\"\n"
                   "verifier_python = \"" + python() + "\"\n"
                   "verifier_script = \"" + (test::source_dir() / "tools" / "update_tool.py").string() + "\"\n"
                   "auto_check = false\n");
        // Going through env sets the password variable for this one child and leaves the test's
        // own environment alone. It has to happen before start_server, since admin() signs in with
        // this password.
        const ProcessResult pw = run_process_capture(
            "/usr/bin/env", {"MIRVEL_PASSWORD=" + std::string(kPassword), exe_.string(), "--data", data_.string(),
                             "--set-password", "admin"});
        ASSERT_EQ(pw.exit_code, 0) << pw.output;
    }

    void TearDown() override {
        // Whatever still runs on the data folder: the pid in app.lock.
        const std::string holder = read_file(data_ / "app.lock");
        if (!holder.empty()) {
            // atoll gives 0 for text that isn't a number. The check for pid > 1 matters because
            // kill treats 0 and negative values as groups of processes, which would include the
            // test itself.
            const pid_t pid = static_cast<pid_t>(std::atoll(holder.c_str()));
            // After an install the running server was started by the replacement script and is not
            // a child of the test. It can't be waited for with waitpid, so it is asked to end and
            // then polled until gone.
            if (pid > 1 && pid != server_pid_) ::kill(pid, SIGTERM);
            test::eventually([&] { return pid <= 1 || process_gone(pid); });
        }
        // Still set only when the test stopped before install() had collected the first server.
        // The kill is followed by waitpid so that no ended child is left over.
        if (server_pid_ > 0) {
            ::kill(server_pid_, SIGKILL);
            ::waitpid(server_pid_, nullptr, 0);
        }
        // Errors are dropped here, so leftovers in the folder don't turn into an exception during
        // cleanup.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void tool(const std::vector<std::string>& args) {
        std::vector<std::string> all = {(test::source_dir() / "tools" / "update_tool.py").string()};
        all.insert(all.end(), args.begin(), args.end());
        const ProcessResult r = run_process_capture(python(), all);
        // A failed ASSERT leaves just this helper. Callers that must stop as well wrap their calls
        // in ASSERT_NO_FATAL_FAILURE, as the tests do.
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }

    // Publishes `package` as release 1.0.3 build 202611190002.
    void publish(const std::string& package_bytes) {
        const fs::path package = dir_ / "release.bin";
        write_file(package, package_bytes);
        // sha256 and size are left blank because signing with --file fills them in from the
        // package. schema_max is 1000, so even the schema version 999 set by the raising release
        // lies within the range the manifest states.
        const json manifest = {{"manifest_version", 1}, {"key_id", "k1"}, {"platform", "linux"},
                               {"channel", "stable"}, {"version", "1.0.3"}, {"build", 202611190002LL},
                               {"url", web_.url("/pkg/mirvel-inventory.bin")}, {"sha256", ""}, {"size", 0},
                               {"published_at", "2026-11-19T00:00:00Z"}, {"schema_min", 1}, {"schema_max", 1000},
                               {"api_min", 1}, {"api_max", 1}};
        write_file(dir_ / "manifest.json", manifest.dump(2));
        tool({"sign", "--manifest", (dir_ / "manifest.json").string(), "--key", key_.string(), "--file",
              package.string()});
        // Read back from disk, because the tool signs the file in place and the JSON built above
        // has no signature.
        web_.put("/manifest.json", read_file(dir_ / "manifest.json"));
        web_.put("/pkg/mirvel-inventory.bin", package_bytes);
    }

    // Forks and executes the copied program, then waits until the health route reports 1.0.2. That
    // is the starting point the later version checks are measured against.
    void start_server() {
        const std::vector<std::string> args = {exe_.string(), "--server", "--listen", "127.0.0.1", "--port",
                                               std::to_string(port_), "--data", data_.string()};
        std::vector<char*> argv;
        // argv points into these strings, so the copy must live until execv. All strings are
        // prepared before the fork because the test process may have other threads, and after a
        // fork the child should then keep to plain system calls.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir_ / "server.out").string();
        const std::string cwd = dir_.string();
        server_pid_ = ::fork();
        if (server_pid_ == 0) {
            // The output goes to a file, which is printed if the server doesn't come up. Append
            // mode lets stdout and stderr share it without overwriting each other.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // _exit ends the child without running the test program's exit handlers or flushing
            // its copied buffers. The codes tell a failed change of folder (126) from a failed
            // start (127).
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_TRUE(test::eventually([&] { return health_version() == "1.0.2"; })) << read_file(dir_ / "server.out");
    }

    // Returns an empty string for every failure: no connection, another status than 200, or a body
    // that isn't a JSON object. Callers poll it across a restart, when such failures are expected.
    std::string health_version() {
        httplib::Client c("127.0.0.1", port_);
        // Short limits keep one unanswered request from using up the time of the polling loop.
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(2, 0);
        auto res = c.Get("/api/health");
        if (!res || res->status != 200) return {};
        const json j = json::parse(res->body, nullptr, false);
        return j.is_object() ? j.value("version", "") : std::string();
    }

    // Signs in as admin (changing the forced first password once).
    test::ApiClient admin() {
        test::ApiClient c(port_);
        test::HttpResult r = test::sign_in(c, "admin", password_);
        EXPECT_EQ(r.status, 200) << r.body;
        // True on the first sign-in. Later calls, also those after the restart, use the new
        // password kept in password_, since the data folder survives the update.
        if (r.json().value("must_change_password", false)) {
            const std::string next = std::string(kPassword) + "-2";
            EXPECT_EQ(c.post("/api/password/change", {{"old_password", password_}, {"new_password", next}}).status, 200);
            password_ = next;
            // Starts over with a new client, so what the caller gets is a session opened with the
            // new password.
            c = test::ApiClient(port_);
            EXPECT_EQ(test::sign_in(c, "admin", password_).status, 200);
        }
        return c;
    }

    // Customer, download, install; returns after the old process ended.
    void install() {
        test::ApiClient a = admin();
        // A marker in the database: customer_present() looks for C-UPD after the update or
        // rollback to show that the data survived.
        ASSERT_EQ(a.post("/api/customers", {{"code", "C-UPD"}, {"name", "升级客户"}}).status, 200);
        ASSERT_EQ(a.post("/api/update/download").status, 200);
        ASSERT_TRUE(test::eventually([&] { return a.get("/api/update/status").json()["download"]["state"] == "done"; }))
            << a.get("/api/update/status").body;
        // The reply arrives while the old process is still running; it ends itself shortly
        // afterwards, which the waitpid below confirms.
        const test::HttpResult r = a.post("/api/update/install", {{"confirm", true}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["restarting"], true);
        EXPECT_EQ(r.json()["file"], "1.0.3-202611190002-mirvel-inventory.bin");
        // Within the 800 ms before the listener closes, writes are refused.
        const test::HttpResult second = a.post("/api/update/install", {{"confirm", true}});
        EXPECT_EQ(second.status, 503) << second.body;
        EXPECT_EQ(second.json()["code"], "MAINTENANCE_MODE");
        int status = -1;
        ASSERT_EQ(::waitpid(server_pid_, &status, 0), server_pid_);
        // Exit code 0 means the server shut down in order and was not killed or crashed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The process has been collected and its number may be given to another one, so TearDown
        // must no longer signal it.
        server_pid_ = -1;
    }

    // The log lies in the staging folder named after version and build. Until it exists this
    // returns an empty string, so it can be polled.
    std::string apply_log() { return read_file(data_ / "updates" / "staging-1.0.3-202611190002" / "update-apply.log"); }

    bool customer_present() {
        test::ApiClient a = admin();
        const test::HttpResult r = a.get("/api/customers");
        return r.status == 200 && r.body.find("C-UPD") != std::string::npos;
    }

    // Waits 60 rounds of 500 ms, about 30 seconds plus the time of the requests themselves. That
    // leaves room for the script to replace the file, start the program and watch its health.
    bool wait_for_version(const std::string& version) {
        for (int i = 0; i < 60; ++i) {  // the script checks once a second
            if (health_version() == version) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }

    test::LocalWebServer web_;
    fs::path dir_, exe_, data_, key_;
    std::string original_;
    std::string password_ = kPassword;
    int port_ = 0;
    // -1 means there is no child to end or collect.
    pid_t server_pid_ = -1;
};

// The good path with a real second executable: it must end up in place, answer as 1.0.3, and find
// the customer and the audit entry in the same data folder.
TEST_F(InstallTest, InstallsTheNewRelease) {
    const std::string release = read_file(MIRVEL_RELEASE_BINARY);
    // The macro is needed because a failed ASSERT inside a helper returns from the helper alone;
    // without it the test would go on with nothing published.
    ASSERT_NO_FATAL_FAILURE(publish(release));
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_TRUE(wait_for_version("1.0.3")) << apply_log();
    EXPECT_EQ(read_file(exe_), release);
    // Polled, because the new version can answer on the health route before the script has
    // finished and removed the old executable.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(exe_.string() + ".old"); })) << apply_log();
    EXPECT_TRUE(customer_present());
    test::ApiClient a = admin();
    const json audit = a.get("/api/audit-logs?entity=system").json();
    bool found = false;
    for (const json& row : audit["items"]) {
        // The audit entry names the new version and the package file. It is read through the new
        // program, so it also shows that the entry outlived the restart.
        if (row["action"] == "update_install" && row["entity_no"] == "1.0.3" &&
            row["detail"] == "自动替换: 1.0.3-202611190002-mirvel-inventory.bin") {
            found = true;
        }
    }
    EXPECT_TRUE(found) << audit.dump();
    EXPECT_NE(apply_log().find("[更新] 新版本 1.0.3 已启动并通过健康检查"), std::string::npos) << apply_log();
}

// The release answers --version as 1.0.3 but exits with 1 when started as a server. The script
// must notice the exit, put the old file back and start it again.
TEST_F(InstallTest, ReleaseThatExitsIsRolledBack) {
    ASSERT_NO_FATAL_FAILURE(publish("#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.0.3; exit 0; }\nexit 1\n"));
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_TRUE(test::eventually([&] { return apply_log().find("已重新启动") != std::string::npos; }) ||
                wait_for_version("1.0.2"))
        << apply_log();
    // The condition above is also met by the log line alone, so this makes sure the old version
    // really answers before the files are compared.
    ASSERT_TRUE(wait_for_version("1.0.2")) << apply_log();
    EXPECT_EQ(read_file(exe_), original_);
    // The rollback moves or clears away the saved copy, so none may remain beside the program.
    EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
    EXPECT_TRUE(customer_present());
    EXPECT_NE(apply_log().find("[更新] 新版本启动后退出，回滚到旧版本"), std::string::npos) << apply_log();
}

// Here the rollback can't bring the service back: the release has raised the schema version to 999
// and the old build refuses such a database. The script must then point to the backup in its log
// and leave the database as it is.
TEST_F(InstallTest, ReleaseThatMigratedThenFailedLeavesTheDatabaseAlone) {
    const fs::path snapshot = dir_ / "after-release.db";
    ASSERT_NO_FATAL_FAILURE(publish(raising_release(snapshot)));
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(install());
    const std::string message = "[更新] 旧版本未能启动：数据库可能已被新版本升级，请用升级前的 pre-v 备份恢复";
    bool logged = false;
    // Polls the log and not the health route, since no version is going to answer. The limit is
    // again 60 rounds of 500 ms, about 30 seconds.
    for (int i = 0; i < 60 && !logged; ++i) {
        logged = apply_log().find(message) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(logged) << apply_log();
    // The old executable is put back even though it can't run on this database, so restoring the
    // backup is all that remains to be done.
    EXPECT_EQ(read_file(exe_), original_);
    ASSERT_TRUE(fs::exists(snapshot));
    // The snapshot was taken as the release's last act. Equal bytes mean that neither the script
    // nor the attempted start of the old build changed the file.
    EXPECT_EQ(read_file(data_ / "app.db"), read_file(snapshot)) << "nothing wrote to the database after the release";
    // The old build said why it refused (its output goes to the same log).
    EXPECT_NE(apply_log().find("启动失败"), std::string::npos) << apply_log();
}

} // namespace
} // namespace mirvel
