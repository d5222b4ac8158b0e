// The built executable, run as users and scripts run it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/options.h"
#include "backup/backup.h"
#include "core/db.h"
#include "core/migrations.h"
#include "partners/partner_preview.h"
#include "partners/preview_format.h"
#include "process.h"
#include "support/paths.h"

namespace mirvel {
namespace {

using test::Child;
using test::clean_env;
using test::ProcessResult;
using test::run_binary;

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails the test without an exception.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses the product's own count, which leaves unfinished copies out: the killed-backup test below
// expects 0 while a leftover is still lying there.
int backup_count_in(const std::filesystem::path& dir) { return backup_status(dir).count; }

// One row of the table. `args`, and `err` where it is not empty, may contain @data and @home,
// which the test replaces with the paths of its own temporary folder.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output, or "*" for "not checked"
    std::string err;  // expected inside standard error, "" for nothing
};

// Keeps test listings readable: gtest would otherwise print the raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTableTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTableTest, ExitStatusAndOutput) {
    const CliCase& c = GetParam();
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    // Replaces the first occurrence of each mark, so "@home/none.toml" becomes the real path of
    // none.toml. Both marks are five characters long, which is the 5 in replace; a new mark has to
    // have the same length or the call must change.
    auto expand = [&](std::string text) {
        for (auto [mark, value] : {std::pair{"@data", data.string()}, std::pair{"@home", home.string()}}) {
            size_t at = text.find(mark);
            if (at != std::string::npos) text.replace(at, 5, value);
        }
        return text;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a));
    ProcessResult r = run_binary(args, clean_env(home));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out != "*") {
        EXPECT_EQ(r.out, c.out);
    }
    // A row without an expected error demands a completely empty standard error, so a stray log
    // line fails it too.
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        // The handler's own line comes last, after the line of the logger,
        // which has not started yet and writes to standard error too.
        const std::string tail = "\n" + expand(c.err) + "\n";
        EXPECT_TRUE(r.err.size() >= tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
            << r.err;
        EXPECT_NE(r.err.find("[ERROR] [tid:"), std::string::npos) << r.err;
    }
}

const std::string kUsagePrefix = "青柚进销存 1.0.2\n\n用法: ";

// The rows fix the order in which arguments are handled. --version ends parsing at once, so a bad
// argument after it goes unnoticed while one before it is an error; --help does not, so a port of
// 0 after it is still refused. "80x" and 65536 get different messages because one is no number and
// the other is out of range. The row names become test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CliTableTest,
    ::testing::Values(
        CliCase{"version", {"--version"}, 0, "1.0.2\n", ""},
        CliCase{"version_stops_parsing", {"--data", "@data", "--version", "--bogus"}, 0, "1.0.2\n", ""},
        CliCase{"bogus_before_version", {"--bogus", "--version"}, 1, "", "启动失败: 无法识别的参数: --bogus"},
        CliCase{"unknown", {"--bogus"}, 1, "", "启动失败: 无法识别的参数: --bogus"},
        CliCase{"value_missing", {"--data"}, 1, "", "启动失败: 无法识别的参数: --data"},
        CliCase{"port_text", {"--port", "80x"}, 1, "", "启动失败: --port 需要 1–65535 的整数，收到: 80x"},
        CliCase{"port_range", {"--port", "65536"}, 1, "", "启动失败: --port 应在 1–65535 之间"},
        CliCase{"help_after_port_check", {"--help", "--port", "0"}, 1, "", "启动失败: --port 应在 1–65535 之间"},
        CliCase{"preview_format", {"--partner-preview-format", "JSON"}, 1, "",
                "启动失败: --partner-preview-format 只支持 text/json/csv"},
        CliCase{"missing_config", {"--data", "@data", "--config", "@home/none.toml"}, 1, "",
                "启动失败: 指定的配置文件不存在：@home/none.toml"}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

TEST(CliTest, HelpPrintsTheUsageText) {
    auto home = test::temp_dir("cli");
    for (const char* flag : {"--help", "-h"}) {
        ProcessResult r = run_binary({flag, "--data", (home / "d").string()}, clean_env(home));
        EXPECT_EQ(r.status, 0);
        // The expected text comes from the same function the program is built with, called with
        // the binary's path. The test shows that the text is printed whole and alone, not what it
        // says.
        EXPECT_EQ(r.out, usage_text(test::binary_path().string()));
    }
    // --version and --help create no directory.
    EXPECT_FALSE(std::filesystem::exists(home / "d"));
}

TEST(CliTest, ConfigErrorsNameFileAndLine) {
    auto home = test::temp_dir("cli");
    auto cfg = home / "bad.toml";
    std::ofstream(cfg) << "# settings\n[server]\nport = 70000\n";
    ProcessResult r = run_binary({"--data", (home / "d").string(), "--config", cfg.string()}, clean_env(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("启动失败: " + cfg.string() + " 第 3 行：server.port 应在 1–65535 之间\n"), std::string::npos)
        << r.err;
    // Through MIRVEL_CONFIG as well.
    auto env = clean_env(home);
    // The capital S matters: section names are matched exactly, so [Server] is unknown although
    // [server] is valid. No --config is given in the second run, so the file can only have been
    // found through the environment.
    std::ofstream(home / "bad2.toml") << "[Server]\n";
    env["MIRVEL_CONFIG"] = (home / "bad2.toml").string();
    r = run_binary({"--data", (home / "d").string()}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("第 1 行：未知配置段：[Server]"), std::string::npos) << r.err;
}

TEST(CliTest, BackupsNeedAnExistingDatabaseAndCreateNothing) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    // Both flags use the same directory, which the test never creates, so the second pass also
    // shows that the first left no database behind.
    for (const char* flag : {"--backup", "--backup-daily"}) {
        ProcessResult r = run_binary({flag, "--data", data.string()}, clean_env(home));
        EXPECT_EQ(r.status, 1) << flag;
        EXPECT_NE(r.err.find("启动失败: 数据库不存在，无法备份：" + (data / "app.db").string()), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(data / "app.db")) << flag;
        EXPECT_FALSE(std::filesystem::exists(data / "backups")) << flag;
        EXPECT_FALSE(std::filesystem::exists(data / "app.lock")) << flag;  // one-shots skip the lock
    }
}

// One story in order, with each run starting from what the last one left: the first creates and
// migrates the database, a later one sets the password, and the daily backup at the end depends on
// the manual one just before it.
TEST(CliTest, SetPasswordThenBackups) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    auto env = clean_env(home);

    // Without a password the database is still migrated, then the run fails.
    ProcessResult r = run_binary({"--data", data.string(), "--set-password", "admin"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("启动失败: 请通过环境变量 MIRVEL_PASSWORD 提供新口令"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "no start banner for a one-shot";
    {
        // The handle lives only inside these braces, so the database is closed again before the
        // next child opens it.
        Db db(data / "app.db", 1);
        EXPECT_EQ(db.schema_version(), target_schema_version());
    }

    env["MIRVEL_PASSWORD"] = "long-enough-1";
    // An unknown login must fail even with a valid password. Only the general error prefix is
    // compared here, not the reason.
    r = run_binary({"--data", data.string(), "--set-password", "nobody"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("启动失败: "), std::string::npos);

    r = run_binary({"--data", data.string(), "--set-password", "admin"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "口令已更新: admin\n");
    {
        Db db(data / "app.db", 1);
        db.read([](sqlite3* c) {
            Stmt s(c, "SELECT password_hash, must_change_password FROM app_user WHERE id = 1;");
            ASSERT_TRUE(s.step());
            // rfind with position 0 tests whether the text starts with the given prefix, so this
            // checks the hash scheme and leaves the salted rest, which differs on every run,
            // alone.
            EXPECT_EQ(s.text(0).rfind("$argon2id$", 0), 0u);
            EXPECT_EQ(s.i64(1), 1);  // an account that had no password must change it
        });
    }

    r = run_binary({"--data", data.string(), "--backup"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("备份完成: (\\S+) \\((\\d+) 字节\\)\n"))) << r.out;
    // The printed byte count is compared with the size of the file at the printed path, which
    // proves both halves of the message at once. The pattern takes the path as \S+, so it relies
    // on a temporary folder without spaces.
    EXPECT_EQ(std::to_string(std::filesystem::file_size(m[1].str())), m[2].str());
    EXPECT_NE(m[1].str().find("-manual"), std::string::npos);

    // The manual backup of today makes the daily one not due.
    r = run_binary({"--data", data.string(), "--backup-daily"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("跳过每日备份: 今天已备份\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(data / "app.lock"));
}

TEST(CliTest, DailyBackupOneShot) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    {
        // Prepared in this process so that the child finds a database at the current schema,
        // closed before it starts.
        Db db(data / "app.db", 1);
        migrate(db);
    }
    ProcessResult r = run_binary({"--data", data.string(), "--backup-daily"}, clean_env(home));
    EXPECT_EQ(r.status, 0) << r.err;
    // The first copy in a fresh folder leaves nothing to clean up, hence the 0 at the end of the
    // pattern. The second run below finds this copy and skips.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("每日备份完成: \\S+-daily\\.db \\(\\d+ 字节\\)，清理旧备份 0 份\n")))
        << r.out;
    r = run_binary({"--data", data.string(), "--backup-daily"}, clean_env(home));
    EXPECT_NE(r.out.find("跳过每日备份: 今天已备份\n"), std::string::npos) << r.out;
}

// Whether a process is stopped by a signal, as /proc tells.
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// A backup killed mid-copy leaves its lock and a half-written copy behind in
// the old scheme; the next backup, by command line or daily, must go ahead
// at once and clear the remains.
TEST(CliTest, BackupKilledMidCopyBlocksNothing) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    auto backups = data / "backups";
    {
        Db db(data / "app.db", 1);
        migrate(db);
        // About 48 MiB, so the copy and its check take long enough to be caught.
        db.write_raw([](sqlite3* c) {
            // The recursion counts from 1 to 48, and each row holds 1048576 random bytes.
            exec_sql(c, "CREATE TABLE ballast (b BLOB);");
            exec_sql(c,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48) "
                     "INSERT INTO ballast SELECT randomblob(1048576) FROM n;");
        });
    }
    // The folder may not exist yet and files may vanish during the listing. The error_code forms
    // turn both into the end of the loop, which counts as "no leftover", where the throwing forms
    // would end the test.
    const auto has_leftover = [&] {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_backup_leftover(it->path().filename().string())) return true;
        }
        return false;
    };

    // The copy is stopped the moment it is seen; on a fast machine it may
    // still have finished in between, and then the run is made again.
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        // Every attempt starts with an empty folder. A backup completed in an earlier attempt
        // would otherwise be counted later, where 0 and then 1 are expected.
        std::filesystem::remove_all(backups);
        Child killed({"--data", data.string(), "--backup"}, clean_env(home));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool seen = false;
        // The assignment inside the condition keeps the last answer, so `seen` is false after a
        // time-out and true as soon as a leftover appears.
        while (std::chrono::steady_clock::now() < deadline && !(seen = has_leftover())) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Freezing the process first gives a still picture to judge. With a direct kill the copy
        // could finish between the last look and the signal, and the test would examine a
        // completed backup.
        killed.signal(SIGSTOP);
        // kill() returns before the process stops on its core: wait for it.
        for (int i = 0; i < 5000 && !stopped(killed.pid()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Both looks must agree: a leftover was seen while the process ran and is still there now
        // that it is frozen. If the copy was finished in between, the second look finds nothing
        // and the loop tries again.
        caught = seen && has_leftover();
        killed.signal(SIGKILL);
        // SIGKILL also ends a stopped process. A death by signal is reported as 128 plus the
        // signal number, here 128 + 9 = 137.
        EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
    }
    ASSERT_TRUE(caught) << "the copy was never seen being written";
    ASSERT_TRUE(has_leftover());
    // The unfinished copy must not pass for a backup, or it could be taken for a usable one.
    EXPECT_EQ(backup_count_in(backups), 0);

    // A single ordinary run has to succeed without waiting for anything, remove the leftover and
    // leave exactly one finished backup.
    ProcessResult r = run_binary({"--data", data.string(), "--backup"}, clean_env(home));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("备份完成: "), std::string::npos) << r.out;
    EXPECT_FALSE(has_leftover());
    EXPECT_EQ(backup_count_in(backups), 1);
}

TEST(CliTest, OlderSchemaIsBackedUpBeforeMigrating) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    {
        Db db(data / "app.db", 1);
        // Stops the migrations at version 20, which gives the child an older database to bring up
        // to date.
        migrate(db, 20);
    }
    auto env = clean_env(home);
    env["MIRVEL_PASSWORD"] = "long-enough-1";
    ProcessResult r = run_binary({"--data", data.string(), "--set-password", "admin"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("迁移前备份: (\\S+-pre-v20\\.db)\n"))) << r.out;
    EXPECT_TRUE(std::filesystem::exists(m[1].str()));
    // Opening the copy shows when it was taken: it still has version 20 while the live file has
    // reached the target, so it was made before the first migration step.
    Db copy(m[1].str(), 1);
    EXPECT_EQ(copy.schema_version(), 20);
    Db live(data / "app.db", 1);
    EXPECT_EQ(live.schema_version(), target_schema_version());
}

TEST(CliTest, NewerDatabaseIsRefusedAndLeftAlone) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    {
        Db db(data / "app.db", 1);
        migrate(db);
        // user_version is a number SQLite keeps in the file header for the application. 999 lies
        // above the schema this build aims for, so the file looks as if a newer program had
        // written it.
        db.write_raw([](sqlite3* c) { exec_sql(c, "PRAGMA user_version = 999;"); });
    }
    // The whole file is kept for a byte comparison after the three runs, so a change to a single
    // header field would also be noticed.
    const std::string before = read_file(data / "app.db");
    auto env = clean_env(home);
    env["MIRVEL_PASSWORD"] = "long-enough-1";
    const std::vector<std::vector<std::string>> runs = {
        {"--data", data.string(), "--set-password", "admin"},
        {"--data", data.string(), "--server", "--listen", "127.0.0.1", "--port", std::to_string(test::free_port())},
        {"--data", data.string(), "--backup"},
    };
    for (const auto& args : runs) {
        ProcessResult r = run_binary(args, env);
        // The element at index 2 is the flag that selects the mode in all three argument lists, so
        // a failure message names the run it belongs to.
        EXPECT_EQ(r.status, 1) << args[2] << r.out << r.err;
        EXPECT_NE(r.err.find("启动失败: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(data / "app.db"), before);
    // The refusal has to come before any copying: neither the backup run nor a pre-migration
    // backup may leave a file.
    EXPECT_EQ(backup_count_in(data / "backups"), 0);
}

// Refusals before the database exists: nothing is created.
TEST(CliTest, RestoreRefusalsCreateNoDatabase) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    auto env = clean_env(home);
    // The second and third rows name a backup that does not exist, yet expect the message about
    // conflicting options, so the combination is checked before the file is looked for.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--restore", "x.db"}, "启动失败: 备份文件不存在：x.db"},
        {{"--restore", "x.db", "--backup"}, "--backup / --backup-daily 与 --restore 不能同时使用"},
        {{"--restore", "x.db", "--set-password", "admin"}, "--set-password / --partner-preview 与 --restore 不能同时使用"},
        {{"--partner-preview"}, "数据库不存在，无法预览："},
    };
    // Bound by value: the loop appends --data to its own copy of the arguments, and the table
    // stays as it is.
    for (auto [args, message] : cases) {
        args.push_back("--data");
        args.push_back(data.string());
        ProcessResult r = run_binary(args, env);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_NE(r.err.find("启动失败: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(data / "app.db")) << message;
    }
}

// The preview runs before any migration and skips the lock; standard output
// holds the rendering alone. Databases older than the partner tables are
// refused with a message, never with SQL. A --backup given with it runs
// first, as the one-shots are tried in order.
TEST(CliTest, PartnerPreviewPrintsTheRenderingAlone) {
    auto home = test::temp_dir("cli");
    // Version 18 has a message of its own. 19 and 28 are the two ends of the range that shares the
    // next message, and 29 is the first version accepted below.
    const std::pair<int, std::string> refusals[] = {
        {18, "启动失败: 数据库版本低于 v19，缺少税号字段；请先正常启动一次完成迁移\n"},
        {19, "启动失败: 数据库版本为 v19，尚无往来单位档案（需 v29 及以上）；请先正常启动一次完成迁移\n"},
        {28, "启动失败: 数据库版本为 v28，尚无往来单位档案（需 v29 及以上）；请先正常启动一次完成迁移\n"},
    };
    for (const auto& [version, message] : refusals) {
        auto data = home / ("v" + std::to_string(version));
        {
            Db db(data / "app.db", 1);
            migrate(db, version);
        }
        ProcessResult r = run_binary({"--data", data.string(), "--partner-preview"}, clean_env(home));
        EXPECT_EQ(r.status, 1) << version;
        EXPECT_EQ(r.out, "") << version;
        // Compared as a whole, unlike in the table test above: this refusal must consist of its
        // message alone, with no logger line in front of it.
        EXPECT_EQ(r.err, message) << version;
        Db db(data / "app.db", 1);
        // Reading the version again proves that the refused run did not migrate the database on
        // the way.
        EXPECT_EQ(db.schema_version(), version);
    }

    // v29 is the oldest the preview reads; the newest too.
    for (int version : {29, target_schema_version()}) {
        auto data = home / ("p" + std::to_string(version));
        {
            Db db(data / "app.db", 1);
            migrate(db, version);
            db.write([](sqlite3* c) {
                // A customer and a supplier share a name, and their phone numbers differ only by a
                // country prefix; they are expected to form one candidate. The comma in the name
                // makes the CSV form quote it.
                exec_sql(c, "INSERT INTO customer (id, code, name, phone, created_at, updated_at) VALUES "
                            "(1, 'K1', '甲,公司', '138', 'now', 'now');"
                            "INSERT INTO supplier (id, code, name, phone, created_at, updated_at) VALUES "
                            "(2, 'G1', '甲,公司', '+86 138', 'now', 'now');");
            });
        }
        // The lambda closes its database before the children run. The expected output is rendered
        // from this report by the library's own functions, so the test checks that the program
        // adds nothing around it, not the layout itself.
        const PartnerPreviewReport report = [&] {
            Db db(data / "app.db", 1);
            return partner_merge_preview(db);
        }();
        ASSERT_EQ(report.candidates.size(), 1u);
        // The first row passes no format at all and expects the text form, which fixes the
        // default.
        const std::pair<std::vector<std::string>, std::string> formats[] = {
            {{}, partner_preview_text(report)},
            {{"--partner-preview-format", "text"}, partner_preview_text(report)},
            {{"--partner-preview-format", "json"}, partner_preview_json(report)},
            {{"--partner-preview-format", "csv"}, partner_preview_csv(report)},
        };
        for (const auto& [extra, want] : formats) {
            std::vector<std::string> args{"--data", data.string(), "--partner-preview"};
            args.insert(args.end(), extra.begin(), extra.end());
            ProcessResult r = run_binary(args, clean_env(home));
            EXPECT_EQ(r.status, 0) << version << r.err;
            EXPECT_EQ(r.out, want) << version;
            EXPECT_FALSE(std::filesystem::exists(data / "app.lock"));
        }
        Db db(data / "app.db", 1);
        EXPECT_EQ(db.schema_version(), version);  // no migration for the preview
    }

    // Uses the version 29 folder again: the data is good, so only the unknown format can be the
    // cause of the failure.
    ProcessResult r = run_binary({"--data", (home / "p29").string(), "--partner-preview", "--partner-preview-format",
                                  "xml"},
                                 clean_env(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("启动失败: --partner-preview-format 只支持 text/json/csv\n"), std::string::npos) << r.err;

    // The backup is asked for on the newest schema, so this run has no version to be refused for.
    auto data = home / ("p" + std::to_string(target_schema_version()));
    r = run_binary({"--data", data.string(), "--partner-preview", "--backup"}, clean_env(home));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("备份完成: "), std::string::npos) << r.out;
}

// Suppliers from before partner rows came with them get theirs at start-up,
// once.
TEST(CliTest, StartUpGivesOldSuppliersTheirPartnerRows) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    {
        Db db(data / "app.db", 1);
        migrate(db);
        db.write([](sqlite3* c) {
            // Supplier 7 is live and supplier 8 is marked deleted. Only 7 may receive a partner
            // row, which is why 8 is missing from the expected text below.
            exec_sql(c, "INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES (7, 'G7', '旧', 'x', 'x');"
                        "INSERT INTO supplier (id, code, name, is_deleted, created_at, updated_at) VALUES "
                        "(8, 'G8', '删', 1, 'x', 'x');");
        });
    }
    // Joins the mapping rows into one string, so an extra, missing or changed row shows up in a
    // single comparison. The database is opened anew for each call and closed before the next
    // child runs.
    auto partners = [&] {
        std::string out;
        Db db(data / "app.db", 1);
        db.read([&](sqlite3* c) {
            Stmt s(c, "SELECT m.legacy_id, p.code, p.is_supplier, p.origin FROM partner_legacy_map m JOIN partner p ON "
                      "p.id = m.partner_id WHERE m.side = 'supplier' ORDER BY m.legacy_id;");
            while (s.step()) out += std::to_string(s.i64(0)) + " " + s.text(1) + " " + s.text(3) + ";";
        });
        return out;
    };
    // A start that migrates and repairs, then ends for want of a password.
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = run_binary({"--data", data.string(), "--set-password", "admin"}, clean_env(home));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(partners(), "7 G7 AUTO_ARCHIVE;") << run;
    }
}

// The done test: network mode starts, migrates, takes its daily backup,
// serves /api/health, refuses a second instance, and stops on SIGTERM with 0.
TEST(CliTest, NetworkModeServesAndStopsOnSigterm) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    const int port = test::free_port();
    Child server({"--server", "--listen", "127.0.0.1", "--port", std::to_string(port), "--data", data.string()},
                 clean_env(home));
    // The newline belongs to the text waited for: without it the match could succeed before the
    // line has been written to its end.
    ASSERT_TRUE(server.wait_for_output("服务地址: http://127.0.0.1:" + std::to_string(port) + "/\n")) << server.err();
    // The password warning follows the address: wait for its last line too.
    ASSERT_TRUE(server.wait_for_output("--set-password admin\n")) << server.out();
    const std::string out = server.out();
    EXPECT_EQ(out.substr(0, out.find('\n')), "青柚进销存 1.0.2 (Linux / 网络版)");
    EXPECT_NE(out.find("监听:     127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(out.find("警告: 内置管理员尚未设置口令。请先执行（服务可先停止）:\n"), std::string::npos);

    std::string body;
    ASSERT_EQ(test::http_get_status(port, "/api/health", &body), 200);
    EXPECT_NE(body.find("\"mode\":\"server\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"schema_version\":" + std::to_string(target_schema_version())), std::string::npos);
    // The lock file holds the process id and a newline. The message for a second instance, tested
    // next, carries the same number.
    EXPECT_EQ(read_file(data / "app.lock"), std::to_string(server.pid()) + "\n");

    // A second full start on the same data directory.
    const std::string busy = "已有青柚进销存实例在使用该数据目录（PID " + std::to_string(server.pid()) +
                             "），本次启动已退出。请先关闭该实例再启动。\n";
    ProcessResult second = run_binary({"--server", "--port", std::to_string(test::free_port()), "--data", data.string()},
                                      clean_env(home));
    // A second server steps aside with status 0, whereas a restore that finds the directory in use
    // has not done its work and exits with 1 and one more line.
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, busy);
    ProcessResult restore = run_binary({"--restore", "x.db", "--data", data.string()}, clean_env(home));
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(restore.out, busy + "恢复需要独占数据目录，请先停止服务再重试。\n");
    // Deleting the lock file lets no second server in.
    std::filesystem::remove(data / "app.lock");
    second = run_binary({"--server", "--port", std::to_string(test::free_port()), "--data", data.string()},
                        clean_env(home));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "已有青柚进销存实例在使用该数据目录，本次启动已退出。请先关闭该实例再启动。\n");
    EXPECT_EQ(test::http_get_status(port, "/api/health"), 200);

    // The daily backup thread has taken today's backup.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The backup is made beside the serving, so the test polls for it. The loop only limits the
    // wait to 60 seconds; the check after it decides.
    while (backup_count_in(data / "backups") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(backup_count_in(data / "backups"), 1);

    server.signal(SIGTERM);
    ProcessResult end = server.wait();
    // A process that SIGTERM simply killed would report 128 + 15 = 143; 0 shows that the signal
    // was handled and the shutdown ran to its end.
    EXPECT_EQ(end.status, 0) << end.err;
    // Read only after the process has ended, because the last lines looked for are written during
    // the shutdown.
    const std::string log = read_file(data / "logs" / "app.log");
    EXPECT_NE(log.find("] 启动 版本=1.0.2 模式=server 数据目录=" + data.string() + " 监听=127.0.0.1:" +
                       std::to_string(port) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] 退出\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] 日志关闭\n"), std::string::npos);
    // The lock is free again.
    ProcessResult after = run_binary({"--data", data.string(), "--backup"}, clean_env(home));
    EXPECT_EQ(after.status, 0) << after.err;
}

// A "-wal" or "-shm" the server cannot open is named in the start error.
TEST(CliTest, UnopenableCompanionIsNamedInTheStartError) {
    for (const char* suffix : {"-wal", "-shm"}) {
        auto home = test::temp_dir("cli");
        auto data = home / "data";
        {
            Db db(data / "app.db", 1);
            migrate(db);
        }
        auto companion = data / "app.db";
        // += appends to the file name and gives app.db-wal; /= would have made a path below
        // app.db.
        companion += suffix;
        // The link points at its own name, so opening it fails with ELOOP whatever account runs
        // the test. Removed permission bits would not stop root.
        std::filesystem::create_symlink(companion.filename(), companion);  // opens for nobody
        ProcessResult r =
            run_binary({"--server", "--port", std::to_string(test::free_port()), "--data", data.string()}, clean_env(home));
        EXPECT_EQ(r.status, 1) << suffix;
        EXPECT_NE(r.err.find("启动失败: 打开数据库失败: 无法打开 " + companion.string() + "：" + std::strerror(ELOOP) + "\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(CliTest, LocalModePrintsTheStartUrlAndStops) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    Child app({"--data", data.string()}, clean_env(home));
    ASSERT_TRUE(app.wait_for_output("访问地址: ")) << app.err();
    ASSERT_TRUE(app.wait_for_output("请用浏览器打开")) << app.out();
    const std::string out = app.out();
    EXPECT_EQ(out.substr(0, out.find('\n')), "青柚进销存 1.0.2 (Linux / 单机版)");
    // The port is chosen at start-up, so the banner can only announce it as automatic; the real
    // number is taken from the address line below.
    EXPECT_NE(out.find("监听:     127.0.0.1:自动端口\n"), std::string::npos);
    std::smatch m;
    // The token is 64 hexadecimal digits, which is 32 bytes. It stands after the "#", a part of an
    // address that browsers do not send to the server.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("访问地址: http://127\\.0\\.0\\.1:(\\d+)/#t=[0-9a-f]{64}\n"))) << out;
    const int port = std::stoi(m[1].str());
    std::string body;
    EXPECT_EQ(test::http_get_status(port, "/api/health", &body), 200);
    EXPECT_NE(body.find("\"mode\":\"local\""), std::string::npos) << body;
    const std::string log = read_file(data / "logs" / "app.log");
    // Skips the three characters of "#t=" and takes the 64 after them, which leaves the line's
    // newline out of the search.
    EXPECT_EQ(log.find(m[0].str().substr(m[0].str().find("#t=") + 3, 64)), std::string::npos);  // token never logged
    app.signal(SIGTERM);
    ProcessResult end = app.wait();
    EXPECT_EQ(end.status, 0) << end.err;
}

// A shutdown through the API ends either mode's wait, and the process exits 0.
TEST(CliTest, ShutdownRequestEndsBothModes) {
    for (bool network : {true, false}) {
        auto home = test::temp_dir("cli");
        auto data = home / "data";
        const int port = test::free_port();
        std::vector<std::string> args = {"--data", data.string()};
        // Network mode gets a fixed port. Local mode picks its own, so for both the port used
        // later is read from the printed address.
        if (network) {
            for (std::string a : {"--server", "--listen", "127.0.0.1", "--port"}) args.push_back(a);
            args.push_back(std::to_string(port));
        }
        Child app(args, clean_env(home));
        // Wait for the line after the address, so the address line is whole.
        ASSERT_TRUE(app.wait_for_output(network ? "局域网访问时" : "访问地址: ")) << app.err();
        std::smatch m;
        const std::string out = app.out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("服务地址: http://127\\.0\\.0\\.1:(\\d+)"))) << out;
        const std::string token = read_file(data / ".shutdown-token");
        // Exactly 64 characters, so the file has no trailing newline and its content can go into
        // the request header unchanged.
        ASSERT_EQ(token.size(), 64u);
        // The reply must arrive before the process ends, so the handler answers first and the
        // shutdown follows.
        EXPECT_EQ(test::http_post_status(std::stoi(m[1].str()), "/api/system/shutdown",
                                         {{"X-Mirvel-Shutdown-Token", token}}),
                  200);
        ProcessResult end = app.wait();
        EXPECT_EQ(end.status, 0) << network << end.err;
    }
}

// The banner of a data directory inside a OneDrive folder carries the warning;
// the environment's log settings show in it.
TEST(CliTest, BannerWithCloudWarningAndLogSettings) {
    auto home = test::temp_dir("cli");
    auto data = home / "OneDrive" / "data";
    auto env = clean_env(home);
    // The setting is spelled "warning", but the banner and the log show the level as WARN.
    env["MIRVEL_LOG_LEVEL"] = "warning";
    env["MIRVEL_LOG_DIR"] = (home / "L").string();
    // The directory has no database, so the backup fails with status 1. The banner and the log
    // lines come before that failure, which makes this a quick way to see them without starting a
    // server.
    ProcessResult r = run_binary({"--data", data.string(), "--backup"}, env);
    EXPECT_EQ(r.status, 1);
    const std::string warning = "数据目录位于 OneDrive 同步目录内，多台设备同时打开可能损坏数据库；请退出程序后把数据目录迁到本地磁盘（默认 ~/.local/share/mirvel-inventory/）。";
    // The whole of standard output is compared, so the order of the lines, their padding and the
    // absence of further lines are all fixed here.
    EXPECT_EQ(r.out, "青柚进销存 1.0.2 (Linux / 单机版)\n"
                     "配置:     " + (data / "config.toml").string() + "（未找到，使用内置默认）\n"
                     "数据目录: " + data.string() + "\n"
                     "数据库:   " + (data / "app.db").string() + "\n"
                     "日志:     " + (home / "L").string() + " 级别 WARN\n"
                     "监听:     127.0.0.1:自动端口\n"
                     "警告: " + warning + "\n");
    const std::string log = read_file(home / "L" / "app.log");
    EXPECT_NE(log.find("[WARN] [tid:"), std::string::npos);
    EXPECT_NE(log.find(warning), std::string::npos);
    EXPECT_NE(log.find("日志初始化 level=WARN dir=" + (home / "L").string() + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("] 启动 版本="), std::string::npos) << log;  // an INFO line, below the level
}

// Permission bits of a path, not following a final symbolic link.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // A path that does not exist gives 0, which matches none of the modes expected below. The mask
    // removes the file type and keeps the special bits together with the permissions.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every path at or under `root` that group or other may use, one per line.
std::string open_to_others(const std::filesystem::path& root) {
    std::string found;
    const auto check = [&](const std::filesystem::path& p) {
        // Symbolic links are passed over because Linux shows them as 0777 whatever they point to.
        // For other paths one bit is enough: 0640 & 077 is 040, so the path is listed.
        if (!std::filesystem::is_symlink(p) && (mode_of(p) & 077) != 0) found += p.string() + "\n";
    };
    check(root);
    std::error_code ec;
    // The server may add or remove files during the walk; with the error_code forms a vanished
    // entry ends the walk instead of throwing.
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        check(it->path());
    }
    return found;
}

// The database, its journal files, logs, backups and their status hold every
// record and password hash: a first start under a common umask still keeps
// them to the account.
TEST(CliTest, FirstStartUnderAWideUmaskKeepsEveryFilePrivate) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    test::ChildOptions wide;
    // Under 022 a file created with the usual 0666 ends up as 0644 and a folder as 0755, so
    // private modes appear only where the program asks for them.
    wide.umask = 022;
    const int port = test::free_port();
    Child server({"--server", "--listen", "127.0.0.1", "--port", std::to_string(port), "--data", data.string()},
                 clean_env(home), wide);
    ASSERT_TRUE(server.wait_for_output("服务地址: http://127.0.0.1:" + std::to_string(port) + "/\n")) << server.err();
    ASSERT_EQ(test::http_get_status(port, "/api/health"), 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The backup and its status file are part of the table below, so the check has to wait until
    // the daily run has written them.
    while (backup_count_in(data / "backups") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(backup_count_in(data / "backups"), 1);
    std::filesystem::path backup;
    // The name of the backup is not known in advance, so the file is found by its extension; the
    // status file beside it ends in .json.
    for (const auto& e : std::filesystem::directory_iterator(data / "backups")) {
        if (e.path().extension() == ".db") backup = e.path();
    }
    ASSERT_FALSE(backup.empty());

    // Checked while the server runs, because SQLite normally removes the -wal and -shm files when
    // the last connection closes.
    const struct {
        std::filesystem::path path;
        mode_t mode;
    } expected[] = {
        {data, 0700},
        {data / "app.db", 0600},
        {data / "app.db-wal", 0600},
        {data / "app.db-shm", 0600},
        {data / "app.lock", 0600},
        {data / "logs", 0700},
        {data / "logs" / "app.log", 0600},
        {data / "backups", 0700},
        {data / "backups" / "backup-status.json", 0600},
        {backup, 0600},
    };
    for (const auto& e : expected) EXPECT_EQ(mode_of(e.path), e.mode) << e.path;
    // The table pins exact modes for known names; this walk also catches files it does not list.
    EXPECT_EQ(open_to_others(data), "");

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0);
    // Repeated after the exit, since the shutdown still writes to the log and closes the database.
    EXPECT_EQ(open_to_others(data), "");
}

// What an earlier build or a hand-made copy left readable is narrowed at the
// next start, and the log names each path.
TEST(CliTest, WiderModesAreTightenedAtStartAndLogged) {
    auto home = test::temp_dir("cli");
    auto data = home / "data";
    {
        Db db(data / "app.db", 1);
        migrate(db);
    }
    std::filesystem::create_directories(data / "logs");
    std::filesystem::create_directories(data / "backups");
    // Empty files are enough here, as only their modes matter. They must exist beforehand, or the
    // program would create them with narrow modes and have nothing to tighten.
    std::ofstream(data / "logs" / "app.log") << "";
    std::ofstream(data / "backups" / "old-manual.db") << "";
    const struct {
        std::filesystem::path path;
        mode_t before, after;
    } cases[] = {
        {data, 0755, 0700},
        {data / "app.db", 0644, 0600},
        {data / "logs", 0775, 0700},
        {data / "logs" / "app.log", 0664, 0600},
        {data / "backups", 0755, 0700},
        {data / "backups" / "old-manual.db", 0644, 0600},
    };
    // The modes are set explicitly after creation, so the umask of the test process has no
    // influence on the starting point.
    for (const auto& c : cases) std::filesystem::permissions(c.path, static_cast<std::filesystem::perms>(c.before));

    test::ChildOptions wide;
    wide.umask = 022;
    ProcessResult r = run_binary({"--data", data.string(), "--backup"}, clean_env(home), wide);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(data / "logs" / "app.log");
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(c.path), c.after) << c.path;
        // One change reads " 0755 → 0700" and a newline: 15 bytes, since the arrow takes three in
        // UTF-8, plus the terminating zero, well within 32.
        char change[32];
        std::snprintf(change, sizeof change, " %04o → %04o\n", static_cast<unsigned>(c.before),
                      static_cast<unsigned>(c.after));
        // The log folder and the log file are among the narrowed paths, so the program has to
        // report on the very file it writes these lines to.
        EXPECT_NE(log.find("已收紧为仅本账户可访问: " + c.path.string() + change), std::string::npos) << log;
    }
    // Covers the backup made by this run as well, which is created under the wide umask and is not
    // in the table.
    EXPECT_EQ(open_to_others(data), "");
}

} // namespace
} // namespace mirvel
