// Restores through the built executable: the command line, the web wizard's
// road from apply to the next start, the database lock between processes,
// and processes killed at every step of a restore.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "backup/backup.h"
#include "backup/restore.h"
#include "core/migrations.h"
#include "process.h"
#include "server/users.h"
#include "support/marked_db.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ChildOptions;
using test::clean_env;
using test::marker_of;
using test::ProcessResult;
using test::run_binary;

// The schema version this build works with. Tests measure older backups from it, so they need no
// change when a migration is added.
const int kTarget = target_schema_version();
constexpr const char* kAdminPassword = "long-enough-1";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opened as the next start opens it: writable (never created), so the hot
// journal of a process killed mid-write is rolled back first.
std::string integrity_of(const fs::path& file) {
    // Returns SQLite's own verdict, "ok" for a sound database. If the file is absent or cannot be
    // read the result stays empty, which fails a comparison with "ok".
    sqlite3* c = nullptr;
    std::string result;
    if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(c, "PRAGMA integrity_check;", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            // Copied into the string before the statement is finalized, since the text belongs to
            // the statement.
            result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
    }
    // Reached after a failed open as well: SQLite usually hands out a handle even then, and it has
    // to be closed. Closing a null handle does nothing.
    sqlite3_close(c);
    return result;
}

// Names in `dir` that end in `suffix`.
std::vector<std::string> names_ending(const fs::path& dir, const std::string& suffix) {
    std::vector<std::string> out;
    // With an error code, a directory that does not exist yields an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // name shorter than the suffix.
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(n);
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> names_beginning(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // rfind with position 0 tests the start of the name alone. The result is left unsorted, as
        // the callers just ask whether it is empty.
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
}

// Finds the copies of the old database that a restore puts aside first. Requiring the ".db" ending
// leaves out unfinished copies that still end in ".tmp".
std::vector<fs::path> safety_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& n : names_ending(dir, ".db")) {
        if (n.rfind("pre-restore-", 0) == 0) out.push_back(dir / n);
    }
    return out;
}

// Without the macro the path stays empty and Child would start the ordinary program, which is why
// tests that depend on the hooks begin with REQUIRE_HOOKS.
ChildOptions hooks_binary() {
    ChildOptions o;
#ifdef MIRVEL_TESTHOOKS_BINARY
    o.binary = MIRVEL_TESTHOOKS_BINARY;
#endif
    return o;
}

#ifdef MIRVEL_TESTHOOKS_BINARY
#define REQUIRE_HOOKS()
#else
// GTEST_SKIP returns from the function it stands in, so the macro belongs in the test body itself,
// ahead of any child that would wait at a pause point.
#define REQUIRE_HOOKS() GTEST_SKIP() << "built without MIRVEL_TEST_HOOKS"
#endif

// A home with a data directory holding the database "old" and a backup "new".
struct Scene {
    // The members below are built from one another in declaration order, env included, so their
    // order must stay as it is.
    fs::path home = test::temp_dir("restore-cli");
    fs::path data = home / "data";
    fs::path db = data / "app.db";
    fs::path backups = data / "backups";
    fs::path backup = backups / "app-new.db";
    std::map<std::string, std::string> env = clean_env(home);

    // filler makes both databases larger, for tests that need a restore to take several chunks.
    // backup_version lets the backup be older than the live database.
    explicit Scene(int64_t filler = 0, int backup_version = kTarget) {
        test::make_marked_db(db, "old", kTarget, filler);
        test::make_marked_backup(backup, "new", backup_version, filler);
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    // A copy would share the home directory, and the first destructor to run would delete it under
    // the other.
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    // Writes the request file directly, as a shortcut past the web server. The ASSERT ends this
    // helper and not the calling test, which goes on with its failure recorded.
    void stage(const std::string& actor = "admin") const {
        RestoreRequestInfo r{backup.filename().string(), backup.string(), actor, "网页向导", "2026-01-01 00:00:00"};
        std::string error;
        ASSERT_TRUE(write_restore_request(data, r, error)) << error;
    }
    // A full start in network mode, stopped again once it serves.
    ProcessResult full_start(const ChildOptions& options = {}, std::map<std::string, std::string> extra = {}) const {
        auto e = env;
        // Entries in extra replace those of the scene, and an empty value unsets the variable in
        // the child.
        for (const auto& [k, v] : extra) e[k] = v;
        Child app({"--server", "--listen", "127.0.0.1", "--port", std::to_string(test::free_port()), "--data",
                   data.string()},
                  e, options);
        // The signal is sent when the address has been printed. A start that ends on its own gives
        // false here, and wait then reports its real exit status, so the same helper serves
        // refused, crashed and successful starts.
        if (app.wait_for_output("服务地址: ")) app.signal(SIGTERM);
        return app.wait();
    }
};

TEST(RestoreCli, RestoresPrintsAndLogs) {
    Scene s;
    ProcessResult r = run_binary({"--data", s.data.string(), "--restore", s.backup.string()}, s.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto copies = safety_copies(s.backups);
    ASSERT_EQ(copies.size(), 1u);
    const std::string line = "恢复完成: " + s.db.string() + " (" + std::to_string(fs::file_size(s.db)) +
                             " 字节) schema=v" + std::to_string(kTarget) + "，恢复前备份: " +
                             copies[0].filename().string() + "\n";
    // The result line is joined to the line before it, so the check also fails if anything is
    // printed between the two.
    EXPECT_NE(r.out.find("监听:     127.0.0.1:自动端口\n" + line), std::string::npos) << r.out;
    // The markers tell the databases apart: the live file now holds the backup's data, and the
    // safety copy holds what was live before.
    EXPECT_EQ(marker_of(s.db), "new");
    EXPECT_EQ(marker_of(copies[0]), "old");
    const std::string log = read_file(s.data / "logs" / "app.log");
    EXPECT_NE(log.find("] 恢复数据库 " + s.db.string() + " 字节="), std::string::npos) << log;
    EXPECT_TRUE(names_ending(s.data, ".tmp").empty());
}

// An older backup is restored as it is (with a warning) and migrated, after
// its own pre-migration backup, by the next start.
TEST(RestoreCli, OlderBackupIsMigratedByTheNextStart) {
    Scene s(0, kTarget - 2);
    ProcessResult r = run_binary({"--data", s.data.string(), "--restore", s.backup.string()}, s.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("schema=v" + std::to_string(kTarget - 2) + "，恢复前备份: "), std::string::npos) << r.out;
    const std::string log = read_file(s.data / "logs" / "app.log");
    EXPECT_NE(log.find("[WARN] [tid:"), std::string::npos);
    EXPECT_NE(log.find("恢复的备份结构版本 v" + std::to_string(kTarget - 2) + " 低于当前 v" + std::to_string(kTarget) +
                       "，恢复后将在启动时自动迁移"),
              std::string::npos)
        << log;
    // The restore itself leaves the schema alone: the live file is still two versions behind. The
    // migration is checked after the next run below.
    EXPECT_EQ(backup_schema_version(s.db), kTarget - 2);

    auto env = s.env;
    env["MIRVEL_PASSWORD"] = kAdminPassword;
    // Setting a password serves as a short start: it opens the database, and so migrates it, then
    // ends without serving.
    r = run_binary({"--data", s.data.string(), "--set-password", "admin"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("迁移前备份: "), std::string::npos) << r.out;
    EXPECT_EQ(backup_schema_version(s.db), kTarget);
    // The marker outlives the migration, so the migrated file is the restored one and not a fresh
    // database.
    EXPECT_EQ(marker_of(s.db), "new");
}

// A full disk while the backup is copied, which comes before anything is
// touched: the old database stays in place and no copy is left.
TEST(RestoreCli, FullDiskLeavesTheOldDatabase) {
    Scene s;
    // Replaces the scene's small backup with one holding 3 MiB of filler, above the 2 MiB limit
    // set next, so that copying it has to fail partway.
    test::make_marked_backup(s.backup, "big", kTarget, 3 << 20);
    const int64_t limit = 2 << 20;
    // Checks the premise: the old database fits under the limit, so it is the size of the backup
    // that causes the failure.
    ASSERT_LT(static_cast<int64_t>(fs::file_size(s.db)), limit);
    ChildOptions options;
    options.file_size_limit = limit;
    ProcessResult r = run_binary({"--data", s.data.string(), "--restore", s.backup.string()}, s.env, options);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(safety_copies(s.backups).empty());
    // The child ignores SIGXFSZ, so the write that crosses the limit returns EFBIG instead of
    // killing the process, and the program gets to report it.
    const std::string message = "启动失败: 复制备份失败：" + std::string(std::strerror(EFBIG)) + "\n";
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(marker_of(s.db), "old");
    EXPECT_EQ(integrity_of(s.db), "ok");
    EXPECT_TRUE(names_ending(s.data, ".tmp").empty());
    EXPECT_TRUE(names_beginning(s.data, ".restore-work-").empty());
}

// A folder copied from a running program, with rows committed only in its
// "-wal": the restore brings them, and the folder keeps every byte.
TEST(RestoreCli, RowsOnlyInTheLogOfTheBackupAreRestored) {
    Scene s;
    const fs::path folder = s.home / "copied";
    test::make_marked_db_with_log(folder / "app.db", "only in the log");
    // Taken before the restore and compared by content afterwards. Opening the copied database in
    // place could fold its log into it or leave companion files behind, and either would show up
    // here.
    const auto before = test::folder_bytes(folder);
    ProcessResult r = run_binary({"--data", s.data.string(), "--restore", (folder / "app.db").string()}, s.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(test::folder_bytes(folder), before);
    EXPECT_TRUE(names_beginning(s.data, ".restore-work-").empty());
    // The marker exists just in the log of the copied folder, so copying the main file alone would
    // lose it.
    EXPECT_EQ(marker_of(s.db), "only in the log");
}

// --- the database lock between processes ---

struct Paused {
    // A child that stops at a named point until the resume file appears. Declared before resume
    // and so started first, which is why the constructor passes on its parameter and not the
    // member, still uninitialised at that moment.
    Child child;
    fs::path resume;
    Paused(const std::vector<std::string>& args, std::map<std::string, std::string> env, const std::string& point,
           const fs::path& resume_file)
        : child(args, with(env, point, resume_file), hooks_binary()), resume(resume_file) {}
    // Static because it runs while the first member is being built, before the object is complete.
    static std::map<std::string, std::string> with(std::map<std::string, std::string> env, const std::string& point,
                                                   const fs::path& resume_file) {
        env["MIRVEL_TEST_PAUSE_AT"] = point;
        env["MIRVEL_TEST_RESUME_FILE"] = resume_file.string();
        return env;
    }
    // Lets the child go on and collects its result. If a test fails before this call, Child's
    // destructor kills the paused process.
    ProcessResult finish() {
        std::ofstream(resume) << "go";
        return child.wait();
    }
};

// Keeps tests that run into a held lock short. It is passed together with hooks_binary.
std::map<std::string, std::string> short_wait(std::map<std::string, std::string> env) {
    env["MIRVEL_TEST_LOCK_WAIT_MS"] = "300";
    return env;
}

TEST(RestoreLocks, RestoreWaitsForABackupThenGivesUpUntouched) {
    REQUIRE_HOOKS();
    Scene s;
    Paused backup({"--data", s.data.string(), "--backup"}, s.env, "database-locked", s.home / "resume");
    // Waits until the backup really stands at its pause point. Without this the restore could
    // start first, take the lock itself and succeed.
    ASSERT_TRUE(backup.child.wait_for_output("PAUSED database-locked")) << backup.child.err();

    ProcessResult r = run_binary({"--data", s.data.string(), "--restore", s.backup.string()}, short_wait(s.env),
                                 hooks_binary());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("启动失败: 数据库正被其他进程使用（如 --backup），请稍后重试；数据库未改动\n"), std::string::npos)
        << r.err;
    // The restore gave up before its first lasting step, so not even a safety copy was made.
    EXPECT_TRUE(safety_copies(s.backups).empty());

    // A staged restore stays staged, and the start ends rather than serving
    // the old database.
    s.stage();
    // The hooks program is used for its short lock wait. The start is expected to fail before it
    // prints an address, so full_start sends no signal and returns the status of the program's own
    // exit.
    r = s.full_start(hooks_binary(), {{"MIRVEL_TEST_LOCK_WAIT_MS", "300"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("数据库正被其他进程使用（如 --backup），请稍后重试；数据库未改动"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("服务地址"), std::string::npos);
    // The request has to survive a refusal that may pass, or the restore chosen in the wizard
    // would be lost. The last start below depends on it.
    EXPECT_TRUE(fs::exists(s.data / ".restore-request.json"));

    ProcessResult done = backup.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    // The paused backup could finish normally, and neither refused restore changed the live
    // database.
    EXPECT_EQ(marker_of(s.db), "old");

    // With the backup gone the staged restore goes through.
    r = s.full_start();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("已按网页向导恢复: app-new.db schema=v" + std::to_string(kTarget) + "，恢复前备份: pre-restore-"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(marker_of(s.db), "new");
}

TEST(RestoreLocks, OneShotsWaitForARestoreThenGiveUp) {
    REQUIRE_HOOKS();
    Scene s;
    // At this point the safety copy has its final name but the new database is not yet in place,
    // so another process let in now would work on data about to be replaced.
    Paused restore({"--data", s.data.string(), "--restore", s.backup.string()}, s.env, "safety-renamed",
                   s.home / "resume");
    ASSERT_TRUE(restore.child.wait_for_output("PAUSED safety-renamed")) << restore.child.err();
    auto env = short_wait(s.env);
    env["MIRVEL_PASSWORD"] = kAdminPassword;
    const std::vector<std::vector<std::string>> one_shots = {{"--backup"}, {"--backup-daily"}, {"--set-password", "admin"}};
    // Taken by value because the data directory is appended to the arguments.
    for (auto args : one_shots) {
        args.insert(args.end(), {"--data", s.data.string()});
        ProcessResult r = run_binary(args, env, hooks_binary());
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("启动失败: 数据库正在恢复，请稍后重试\n"), std::string::npos) << r.err;
    }
    // The refused backups left no files under their final names.
    EXPECT_TRUE(names_ending(s.backups, "-manual.db").empty());
    EXPECT_TRUE(names_ending(s.backups, "-daily.db").empty());
    ProcessResult done = restore.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(marker_of(s.db), "new");
}

// --- the web wizard end to end ---

TEST(RestoreWizard, ApplyStopsTheServerAndTheNextStartRestores) {
    Scene s;
    {
        // Both databases know the administrator's password.
        Db db(s.db, 1);
        // Set before the backup is made, so the copy carries the same password. The sign-in after
        // the restore runs against the restored database and would fail otherwise.
        UserService(db).set_password(kBuiltinAdminId, kAdminPassword, false);
        // VACUUM INTO refuses a target that already holds data, so the scene's own backup has to
        // go first.
        fs::remove(s.backup);
        // The label is switched to 'new', the database is copied with it, and the label is
        // switched back, so the two files differ in the marker alone. VACUUM cannot run inside a
        // transaction, so these statements must not be wrapped in one.
        db.write_raw([&](sqlite3* c) {
            exec_sql(c, "UPDATE restore_marker SET label = 'new';");
            Stmt(c, "VACUUM INTO ?;").bind(1, s.backup.string()).run();
            exec_sql(c, "UPDATE restore_marker SET label = 'old';");
        });
    }
    const int port = test::free_port();
    const std::vector<std::string> serve = {"--server", "--listen", "127.0.0.1", "--port", std::to_string(port),
                                            "--data", s.data.string()};
    // Declared outside the block because the name is matched from the output inside it and the
    // file is opened after the server has ended.
    std::string safety;
    {
        Child app(serve, s.env);
        ASSERT_TRUE(app.wait_for_output("服务地址: ")) << app.err();
        test::ApiClient client(port);
        auto r = test::sign_in(client, "admin", kAdminPassword);
        ASSERT_EQ(r.status, 200) << r.body;
        r = client.post("/api/restore/apply", {{"file", "app-new.db"}, {"confirm", true}});
        ASSERT_EQ(r.status, 200) << r.body;
        // No signal is sent: a server that kept running after the apply would be killed at the
        // deadline and fail the status check with 137.
        const ProcessResult end = app.wait();  // the server ends by itself
        EXPECT_EQ(end.status, 0) << end.err;
    }
    EXPECT_EQ(marker_of(s.db), "old");  // nothing is restored by the running server
    {
        Child app(serve, s.env);
        ASSERT_TRUE(app.wait_for_output("服务地址: ")) << app.err();
        std::smatch m;
        // Kept in a named string because the match holds iterators into it; a temporary would be
        // gone before the captured name is read.
        const std::string out = app.out();
        ASSERT_TRUE(std::regex_search(out, m,
                                      std::regex("已按网页向导恢复: app-new\\.db schema=v" + std::to_string(kTarget) +
                                                 "，恢复前备份: (pre-restore-\\d{8}-\\d{6}\\.db)\n")))
            << out;
        safety = m[1].str();
        test::ApiClient client(port);
        ASSERT_EQ(test::sign_in(client, "admin", kAdminPassword).status, 200);
        // The result of the restore done at this start is kept for the wizard to fetch, and names
        // the same safety copy as the printed line.
        const nlohmann::json result = client.get("/api/restore/result").json()["result"];
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["ran"], true);
        EXPECT_EQ(result["file"], "app-new.db");
        EXPECT_EQ(result["safety_backup"], safety);
        EXPECT_EQ(result["schema_version"], kTarget);
        EXPECT_TRUE(result["error_code"].is_null());
        EXPECT_EQ(client.post("/api/restore/result/clear").status, 200);
        // Clearing leaves a null result rather than an error, so the page can ask again at any
        // time.
        EXPECT_EQ(client.get("/api/restore/result").json(), (nlohmann::json{{"ok", true}, {"result", nullptr}}));
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait().status, 0);
    }
    EXPECT_EQ(marker_of(s.db), "new");
    EXPECT_EQ(marker_of(s.backups / safety), "old");
    EXPECT_FALSE(fs::exists(s.data / ".restore-request.json"));
}

// The same folder staged through the wizard: the precheck, the apply and the
// next start read it without changing a byte of it, and the rows come back.
TEST(RestoreWizard, RowsOnlyInTheLogOfTheBackupAreRestored) {
    Scene s;
    {
        // The inner scope closes the database before the server opens it.
        Db db(s.db, 1);
        UserService(db).set_password(kBuiltinAdminId, kAdminPassword, false);
    }
    test::make_marked_db_with_log(s.backups / "app-copied.db", "only in the log");
    // Reads just the files whose names begin with app-copied.db, the log included. The restore
    // adds a safety copy to the same directory, which would otherwise make the comparison fail.
    const auto copied = [&] {
        auto files = test::folder_bytes(s.backups);
        std::erase_if(files, [](const auto& f) { return f.first.rfind("app-copied.db", 0) != 0; });
        return files;
    };
    const auto before = copied();
    // Checks the premise: without a log beside the database the test would pass without proving
    // anything.
    ASSERT_EQ(before.count("app-copied.db-wal"), 1u);
    const int port = test::free_port();
    {
        Child app({"--server", "--listen", "127.0.0.1", "--port", std::to_string(port), "--data", s.data.string()},
                  s.env);
        ASSERT_TRUE(app.wait_for_output("服务地址: ")) << app.err();
        test::ApiClient client(port);
        ASSERT_EQ(test::sign_in(client, "admin", kAdminPassword).status, 200);
        auto r = client.post("/api/restore/precheck", {{"file", "app-copied.db"}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["ok"], true) << r.body;
        // Compared after the precheck, after the server has stopped and after the restore, so a
        // change can be traced to the step that made it.
        EXPECT_EQ(copied(), before);
        r = client.post("/api/restore/apply", {{"file", "app-copied.db"}, {"confirm", true}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(app.wait().status, 0);
    }
    EXPECT_EQ(copied(), before);
    const ProcessResult r = s.full_start();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("已按网页向导恢复: app-copied.db schema=v"), std::string::npos) << r.out;
    EXPECT_EQ(copied(), before);
    EXPECT_TRUE(names_beginning(s.data, ".restore-work-").empty());
    EXPECT_EQ(marker_of(s.db), "only in the log");
}

// A request file that no start could ever use is set aside; the start goes on.
TEST(RestoreWizard, RequestWithANumberIsSetAside) {
    Scene s;
    // "source" is a number where text is expected. Retrying cannot cure that, so the file is
    // renamed and not kept for the next start, unlike a request that met a held lock.
    std::ofstream(s.data / ".restore-request.json") << R"({"file": "app-new.db", "source": 5})";
    ProcessResult r = s.full_start();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("警告: 恢复请求文件含有非文本字段，未执行恢复，已改名为 " +
                         (s.data / ".restore-request.json.invalid").string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(s.data / ".restore-request.json.invalid"));
    EXPECT_FALSE(fs::exists(s.data / ".restore-request.json"));
    EXPECT_EQ(marker_of(s.db), "old");
}

TEST(RestoreWizard, FailedApplyIsPrintedAndTheStartGoesOn) {
    Scene s;
    s.stage();
    // The backup disappears between the apply and the next start, as when someone deletes it
    // meanwhile. The restore is cancelled and its request dropped, so later starts do not fail
    // over it again.
    fs::remove(s.backup);
    ProcessResult r = s.full_start();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("网页向导恢复失败: 待恢复的备份文件已不存在：app-new.db，恢复已取消\n"), std::string::npos) << r.out;
    // The failure is also stored in the data directory, where the wizard can read it later.
    EXPECT_EQ(read_restore_result(s.data)->error_code, "RESTORE_SOURCE_MISSING");
    EXPECT_FALSE(fs::exists(s.data / ".restore-request.json"));
}

// --- killed at every step ---

struct CrashCase {
    // Passed to the program as MIRVEL_TEST_CRASH_AT, and also used to build the name of the test.
    const char* point;
    bool staged;      // through a staged restore at start, else --restore
    bool replaced;    // the new database is in place when the process dies
};
// GoogleTest finds this through the type's namespace and prints the step and the road taken
// instead of the raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.point << (c.staged ? " staged" : " cli"); }

// After any kill: a whole database, the old or the new one, and every safety
// copy under its final name whole and holding the old data.
void expect_whole(const Scene& s, const std::string& expected_marker) {
    EXPECT_EQ(integrity_of(s.db), "ok");
    EXPECT_EQ(marker_of(s.db), expected_marker);
    // The list may be empty: a process killed before the safety copy was renamed leaves none under
    // a final name, and the loop then checks nothing.
    for (const auto& copy : safety_copies(s.backups)) {
        EXPECT_EQ(integrity_of(copy), "ok") << copy;
        EXPECT_EQ(marker_of(copy), "old") << copy;
    }
}

class RestoreCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RestoreCrash, KilledAtAStep) {
    REQUIRE_HOOKS();
    const CrashCase& c = GetParam();
    Scene s(3 << 20);  // copies of several chunks, so "mid" is mid-file
    auto env = s.env;
    // Used by the command-line road; the staged road gives the same variable to full_start, which
    // builds its environment from the scene.
    env["MIRVEL_TEST_CRASH_AT"] = c.point;
    ProcessResult r;
    if (c.staged) {
        s.stage();
        r = s.full_start(hooks_binary(), {{"MIRVEL_TEST_CRASH_AT", c.point}});
    } else {
        r = run_binary({"--data", s.data.string(), "--restore", s.backup.string()}, env, hooks_binary());
    }
    // Proves that the crash point was reached. A misspelled or removed point would let the restore
    // end normally with status 0 instead of 137.
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    expect_whole(s, c.replaced ? "new" : "old");

    // The next run finishes the job and leaves nothing behind.
    if (c.staged) {
        // Runs without the crash variable. expect_whole is not repeated afterwards: where the new
        // database was already in place, this run's own safety copy may hold "new" rather than
        // "old".
        r = s.full_start();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("已按网页向导恢复: app-new.db"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(s.data / ".restore-request.json"));
        EXPECT_TRUE(read_restore_result(s.data)->ok);
    } else {
        r = run_binary({"--data", s.data.string(), "--restore", s.backup.string()}, s.env);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(names_ending(s.data, ".tmp").empty());
    EXPECT_TRUE(names_ending(s.backups, ".tmp").empty());
    EXPECT_TRUE(names_beginning(s.data, ".restore-work-").empty());
    EXPECT_EQ(integrity_of(s.db), "ok");
    EXPECT_EQ(marker_of(s.db), "new");
}

std::vector<CrashCase> crash_cases() {
    // Listed in the order of the restore; the flag tells whether the new database is in place at
    // that step, and turns true from "replaced" on.
    const std::pair<const char*, bool> points[] = {
        {"work-copy-mid", false},  {"work-folded", false},        {"safety-copy-mid", false},
        {"safety-copied", false},  {"safety-renamed", false},     {"companions-removed", false},
        {"replaced", true},        {"verified", true},            {"audited", true},
    };
    std::vector<CrashCase> cases;
    // Nine points on two roads make 18 cases; the staged "result-written" case below brings them
    // to 19.
    for (bool staged : {false, true}) {
        for (const auto& [point, replaced] : points) cases.push_back({point, staged, replaced});
    }
    cases.push_back({"result-written", true, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Points, RestoreCrash, ::testing::ValuesIn(crash_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             std::string name = std::string(info.param.staged ? "staged_" : "cli_") + info.param.point;
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so "work-copy-mid" on the command line becomes "cli_work_copy_mid".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The shipped program killed at moments spread over a restore of about
// 50 MB: every kill leaves a whole database and whole safety copies.
TEST(RestoreCrashTimed, KilledAtSpreadDelays) {
    Scene s(0);
    test::make_marked_backup(s.backup, "new", kTarget, 50 << 20);
    // An untouched copy of the old database, so that reset can start each round from the same
    // state.
    const fs::path old_copy = s.home / "old.db";
    fs::copy_file(s.db, old_copy);
    const auto reset = [&] {
        fs::copy_file(old_copy, s.db, fs::copy_options::overwrite_existing);
        // Removing earlier safety copies means that those found after a kill come from that run.
        // One left by a rerun over a new database would hold "new" and fail the check for "old".
        for (const auto& copy : safety_copies(s.backups)) fs::remove(copy);
    };
    const std::vector<std::string> args = {"--data", s.data.string(), "--restore", s.backup.string()};

    // The second of two runs, with the files in the page cache as for the kills.
    ProcessResult r = run_binary(args, s.env);
    ASSERT_EQ(r.status, 0) << r.err;
    reset();
    const auto t0 = std::chrono::steady_clock::now();
    // This timed run sets the scale for the kill delays; the first run was there to warm the
    // cache.
    r = run_binary(args, s.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto duration = std::chrono::steady_clock::now() - t0;
    std::cout << "restore of " << fs::file_size(s.backup) << " bytes took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() << " ms\n";

    int killed = 0;
    for (int i = 0; i < 20; ++i) {
        reset();
        Child run(args, s.env);
        // Aims at the middle of 20 equal slices of the measured time. At 400 ms the delays are 10,
        // 30, 50 and so on up to 390 ms, so none falls on the very start or the expected end.
        std::this_thread::sleep_for(duration * (2 * i + 1) / 40);
        // If the program has already ended it is still unreaped, so its process id cannot have
        // been reused; the signal then has no effect and wait returns the real exit status.
        run.signal(SIGKILL);
        r = run.wait();
        if (r.status == 128 + SIGKILL) ++killed;
        EXPECT_EQ(integrity_of(s.db), "ok") << i;
        const std::string marker = marker_of(s.db);
        // Either database is right here, since the moment of the kill is not tied to a step; what
        // matters is that it is one of the two, whole.
        EXPECT_TRUE(marker == "old" || marker == "new") << i << " " << marker;
        for (const auto& copy : safety_copies(s.backups)) {
            EXPECT_EQ(integrity_of(copy), "ok") << i;
            EXPECT_EQ(marker_of(copy), "old") << i;
        }
        // A further run over whatever the kill left must succeed and clear the temporary files, so
        // an interrupted restore needs no repair by hand.
        r = run_binary(args, s.env);
        EXPECT_EQ(r.status, 0) << i << r.err;
        EXPECT_EQ(marker_of(s.db), "new") << i;
        EXPECT_TRUE(names_ending(s.data, ".tmp").empty()) << i;
        EXPECT_TRUE(names_ending(s.backups, ".tmp").empty()) << i;
    }
    // How many ends early depends on the machine; the early delays always do.
    std::cout << killed << " of 20 runs were killed before they ended\n";
    // At least one kill has to land, or the loop would have checked nothing but finished restores.
    EXPECT_GT(killed, 0);
}

} // namespace
} // namespace mirvel
