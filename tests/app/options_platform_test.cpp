// The command-line parser, settings resolution and the Linux platform layer,
// in process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "app/options.h"
#include "app/platform.h"
#include "core/error.h"
#include "support/paths.h"

// POSIX leaves this declaration to the program. The child-process test at the end hands it to
// posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace mirvel {
namespace {

// Sets (or, for nullptr, unsets) an environment variable for one scope.
class EnvGuard {
public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // stop being valid once setenv or unsetenv runs.
    EnvGuard(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back exactly what the constructor found. Guards on the same variable nest, since locals
    // are destroyed in reverse order: an inner guard returns the variable to the state the outer
    // one gave it.
    ~EnvGuard() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_, old_;
    // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
    // both cases.
    bool had_ = false;
};

// Takes the arguments by value because argv needs writable char pointers. The program name goes in
// before the pointers are collected: an insertion moves the strings and would leave earlier
// pointers dangling. No null pointer ends the array, so argc is the sole bound the parser gets.
Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "mirvel-inventory");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// Returns the message of the refusal. If the arguments are accepted it returns an empty string,
// which equals none of the expected messages, so a wrongly accepted case fails in the caller.
std::string refusal(const std::vector<std::string>& args) {
    try {
        parse(args);
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BAD_ARGUMENT");
        return e.what();
    }
    return "";
}

TEST(ParseOptionsTest, Refusals) {
    // The port cases separate text that is not taken as a number from a number out of range.
    // 4294967376 is 2^32 + 80 and would pass as port 80 if it were cut to 32 bits. The last two
    // cases fix the order of work: --help does not stop the parser from refusing a later argument,
    // and a bad argument before --version is refused before --version is reached.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--nope"}, "无法识别的参数: --nope"},
        {{""}, "无法识别的参数: "},
        {{"--port"}, "无法识别的参数: --port"},
        {{"--data=x"}, "无法识别的参数: --data=x"},
        {{"--port", "80x"}, "--port 需要 1–65535 的整数，收到: 80x"},
        {{"--port", "0x50"}, "--port 需要 1–65535 的整数，收到: 0x50"},
        {{"--port", "4294967376"}, "--port 需要 1–65535 的整数，收到: 4294967376"},
        {{"--port", ""}, "--port 需要 1–65535 的整数，收到: "},
        {{"--port", "0"}, "--port 应在 1–65535 之间"},
        {{"--port", "-1"}, "--port 应在 1–65535 之间"},
        {{"--port", "65536"}, "--port 应在 1–65535 之间"},
        {{"--help", "--port", "0"}, "--port 应在 1–65535 之间"},
        {{"--partner-preview-format", "JSON"}, "--partner-preview-format 只支持 text/json/csv"},
        {{"--help", "--nope"}, "无法识别的参数: --nope"},
        {{"--nope", "--version"}, "无法识别的参数: --nope"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(refusal(args), message) << args[0];
}

TEST(ParseOptionsTest, Values) {
    // One line covers several rules: " +80" is read as 80 despite the blank and the sign, --listen
    // swallows the following --server so the server flag stays off, and the second --data replaces
    // the first.
    Options o = parse({"--port", " +80", "--listen", "--server", "--data", "d1", "--data", "d2", "-h"});
    EXPECT_EQ(*o.port, 80);
    EXPECT_EQ(o.listen, "--server");  // a value option takes the next argument whatever it is
    EXPECT_FALSE(o.server);
    EXPECT_EQ(o.data, "d2");
    EXPECT_TRUE(o.help);
    EXPECT_EQ(*parse({"--port", "65535"}).port, 65535);
    // --version stops parsing where it stands.
    Options v = parse({"--server", "--version", "--nope"});
    EXPECT_TRUE(v.version);
    EXPECT_TRUE(v.server);
    Options all = parse({"--backup", "--backup-daily", "--restore", "f.db", "--set-password", "admin",
                         "--partner-preview", "--partner-preview-format", "csv", "--config", "c.toml"});
    EXPECT_TRUE(all.backup && all.backup_daily && all.partner_preview);
    EXPECT_EQ(all.restore, "f.db");
    EXPECT_EQ(all.set_password_user, "admin");
    EXPECT_EQ(all.partner_preview_format, "csv");
    EXPECT_EQ(all.config, "c.toml");
}

TEST(UsageTextTest, TwentyLines) {
    const std::string t = usage_text("prog");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 20);
    EXPECT_EQ(t.substr(0, t.find('\n')), "青柚进销存 1.0.2");
    EXPECT_NE(t.find("\n用法: prog [选项]\n"), std::string::npos);
    EXPECT_NE(t.find("\n配置优先级：命令行 > 环境变量 > config.toml > 内置默认。\n"), std::string::npos);
}

class ResolveSettingsTest : public ::testing::Test {
protected:
    // Declared before the guards because members are initialised in declaration order and xdg
    // reads home.c_str().
    std::filesystem::path home = test::temp_dir("home");
    EnvGuard xdg{"XDG_DATA_HOME", home.c_str()};
    // This guard and the two after it unset variables that the machine running the tests may have
    // set, which would otherwise change the expected defaults.
    EnvGuard config_env{"MIRVEL_CONFIG", nullptr};
    EnvGuard log_dir_env{"MIRVEL_LOG_DIR", nullptr};
    EnvGuard log_level_env{"MIRVEL_LOG_LEVEL", nullptr};
};

TEST_F(ResolveSettingsTest, DefaultsWithoutConfig) {
    auto data = home / "d";
    Options o;
    o.data = data.string();
    StartupSettings s = resolve_settings(o);
    EXPECT_EQ(s.data_dir, data);
    // The test does not create this directory itself, so finding it shows that resolve_settings
    // did.
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_EQ(s.config_path, data / "config.toml");
    EXPECT_FALSE(s.config_explicit);
    EXPECT_EQ(s.config_tag, "（未找到，使用内置默认）");
    EXPECT_EQ(s.backup_dir, data / "backups");
    EXPECT_FALSE(s.backup_dir_configured);
    EXPECT_EQ(s.listen, "0.0.0.0");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.log.dir, data / "logs");
    EXPECT_EQ(s.log.level, LogLevel::INFO);
    EXPECT_EQ(s.log.max_bytes, 5242880);
    EXPECT_EQ(s.log.max_files, 3);
    EXPECT_EQ(s.db_path, data / "app.db");
}

TEST_F(ResolveSettingsTest, DefaultConfigMovesTheDataDirectory) {
    auto default_dir = home / "mirvel-inventory";
    auto moved = home / "elsewhere";
    std::filesystem::create_directories(default_dir);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before resolve_settings reads it. The relative backup_dir "bk" is there to show which
    // directory it is resolved against.
    std::ofstream(default_dir / "config.toml") << "[storage]\ndata_dir = \"" << moved.string()
                                               << "\"\nbackup_dir = \"bk\"\n[server]\nport = 9000\nlisten = \"10.0.0.1\"\n"
                                                  "[log]\nlevel = \"error\"\n";
    // With no data directory in the options, the configuration is looked for under XDG_DATA_HOME,
    // in mirvel-inventory, where the file was just written.
    StartupSettings s = resolve_settings(Options{});
    EXPECT_EQ(s.config_path, default_dir / "config.toml");  // stays the one found
    EXPECT_EQ(s.config_tag, "（已加载）");
    EXPECT_EQ(s.data_dir, moved);
    EXPECT_EQ(s.db_path, moved / "app.db");
    // A relative backup directory is taken from the final data directory, not from the one that
    // holds the configuration file.
    EXPECT_EQ(s.backup_dir, moved / "bk");
    EXPECT_TRUE(s.backup_dir_configured);
    EXPECT_EQ(s.log.dir, moved / "logs");
    EXPECT_EQ(s.port, 9000);
    EXPECT_EQ(s.listen, "10.0.0.1");
    EXPECT_EQ(s.log.level, LogLevel::ERROR);

    // The command line and the environment win over the file.
    Options o;
    o.data = (home / "cli").string();
    o.port = 7000;
    o.listen = "127.0.0.1";
    // Mixed case and the long form are accepted: "Warning" gives LogLevel::WARN below.
    EnvGuard level("MIRVEL_LOG_LEVEL", "Warning");
    EnvGuard logs("MIRVEL_LOG_DIR", (home / "L").c_str());
    // Names the very file that was found by default above; being named is what turns
    // config_explicit to true.
    EnvGuard cfg("MIRVEL_CONFIG", (default_dir / "config.toml").c_str());
    StartupSettings t = resolve_settings(o);
    EXPECT_EQ(t.data_dir, home / "cli");
    EXPECT_TRUE(t.config_explicit);
    EXPECT_EQ(t.port, 7000);
    EXPECT_EQ(t.listen, "127.0.0.1");
    EXPECT_EQ(t.log.level, LogLevel::WARN);
    EXPECT_EQ(t.log.dir, home / "L");
    // The file still supplies "bk", but the command line now supplies the directory it hangs from,
    // so the two sources combine into cli/bk.
    EXPECT_EQ(t.backup_dir, home / "cli" / "bk");
}

TEST_F(ResolveSettingsTest, ExplicitConfigMustExistEmptyEnvIsIgnored) {
    Options o;
    o.data = (home / "d").string();
    {
        // An empty value counts as unset, so no file is demanded. The inner scope ends this guard
        // before the next one sets the same variable.
        EnvGuard cfg("MIRVEL_CONFIG", "");
        EXPECT_EQ(resolve_settings(o).config_tag, "（未找到，使用内置默认）");
    }
    EnvGuard cfg("MIRVEL_CONFIG", (home / "missing.toml").c_str());
    try {
        resolve_settings(o);
        // FAIL returns from the test, so reaching it means the absent file was accepted without an
        // exception.
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "NOT_FOUND");
        EXPECT_EQ(std::string(e.what()), "指定的配置文件不存在：" + (home / "missing.toml").string());
    }
    EnvGuard level("MIRVEL_LOG_LEVEL", "verbose");
    // An empty path in the options does not count as an explicit configuration either. The
    // variable is unset by hand because its guard is still alive and would bring back the
    // NOT_FOUND error; the guard's destructor later just unsets it again.
    o.config = "";
    ::unsetenv("MIRVEL_CONFIG");
    // An unknown level name does not stop the start; it falls back to INFO.
    EXPECT_EQ(resolve_settings(o).log.level, LogLevel::INFO);
}

TEST(PlatformTest, SyncServiceTable) {
    // The cases mark the edges of the match: letter case does not matter for OneDrive, but the
    // directory name must match as a whole, so "OneDrive-Personal" is not reported. "Mobile
    // Documents" needs the iCloud directory beneath it to count.
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/a/Library/Mobile Documents/com~apple~CloudDocs/data", "iCloud Drive"},
        {"/Users/a/OneDrive", "OneDrive"},
        {"/Volumes/x/ONEDRIVE/data", "OneDrive"},
        {"/Users/a/Library/Application Support/x", ""},
        {"/Users/a/Library/Mobile Documents", ""},
        {"/home/a/OneDrive-Personal/x", ""},
        {"/home/a/.local/share/mirvel-inventory", ""},
    };
    for (auto [path, want] : cases) EXPECT_EQ(platform::sync_service_for(path), want) << path;
    EXPECT_EQ(platform::name(), "Linux");
}

TEST(PlatformTest, DefaultDataDirectory) {
    {
        EnvGuard xdg("XDG_DATA_HOME", "/srv/xdg");
        EXPECT_EQ(platform::app_data_dir(), std::filesystem::path("/srv/xdg/mirvel-inventory"));
    }
    // Lives to the end of the test, so both HOME cases below run with a relative XDG_DATA_HOME,
    // which is passed over in favour of HOME.
    EnvGuard xdg("XDG_DATA_HOME", "relative/ignored");
    {
        EnvGuard home("HOME", "/home/someone");
        EXPECT_EQ(platform::app_data_dir(), std::filesystem::path("/home/someone/.local/share/mirvel-inventory"));
    }
    EnvGuard home("HOME", "");
    // With HOME empty as well, the path is built on the current directory, so it is still
    // absolute.
    EXPECT_EQ(platform::app_data_dir(), std::filesystem::current_path() / ".local/share/mirvel-inventory");
    // The hint is text for display and keeps its "~" even now that HOME is empty.
    EXPECT_EQ(platform::app_data_dir_hint(), "~/.local/share/mirvel-inventory");
    // Ties the test to the name of its own executable; renaming the test program means changing
    // this too.
    EXPECT_EQ(platform::current_executable_path().filename(), "test_app");
}

TEST(InstanceLockTest, SecondHolderSeesTheFirst) {
    auto dir = test::temp_dir("lock");
    InstanceLock first;
    ASSERT_TRUE(first.acquire(dir));
    std::ifstream in(dir / "app.lock");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::to_string(::getpid()) + "\n");

    InstanceLock second;
    // Both holders live in one process, so the lock has to conflict within a process. Classic
    // fcntl record locks belong to the process and would let the second one in.
    EXPECT_FALSE(second.acquire(dir));
    EXPECT_EQ(second.holder_pid(), std::to_string(::getpid()));

    // Truncating rewrites the same file in place, so the first holder's lock stays. The odd text
    // shows that the holder is the first line without its trailing blanks and carriage return:
    // "1234 \r" gives "1234".
    std::ofstream(dir / "app.lock", std::ios::trunc) << "1234 \r\nrest\n";
    EXPECT_FALSE(second.acquire(dir));
    EXPECT_EQ(second.holder_pid(), "1234");

    // Acquiring again first gives the old lock up; releasing frees it.
    EXPECT_TRUE(first.acquire(dir));
    first.release();
    EXPECT_TRUE(second.acquire(dir));
    std::ifstream again(dir / "app.lock");
    std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, std::to_string(::getpid()) + "\n");  // the stale, longer text is gone
}

// The data directory is locked as well: with app.lock deleted or replaced
// under a running holder, a second one still finds the place taken.
TEST(InstanceLockTest, DeletingTheLockFileLetsNoSecondHolderIn) {
    auto dir = test::temp_dir("lock");
    InstanceLock first;
    ASSERT_TRUE(first.acquire(dir));
    std::filesystem::remove(dir / "app.lock");
    InstanceLock second;
    EXPECT_FALSE(second.acquire(dir));
    // The refusal comes from the directory's lock, so there is no file to read a process id from
    // and the holder stays empty.
    EXPECT_EQ(second.holder_pid(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "app.lock")) << "a refused start writes nothing";
    // A new file under the old name carries no lock of its own; the directory is what still
    // refuses the second holder.
    std::ofstream(dir / "app.lock") << "77\n";
    EXPECT_FALSE(second.acquire(dir));
    first.release();
    EXPECT_TRUE(second.acquire(dir));
    std::ifstream in(dir / "app.lock");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::to_string(::getpid()) + "\n");
}

TEST(InstanceLockTest, MissingDirectoryFails) {
    InstanceLock lock;
    try {
        // A directory that does not exist is an error and throws, unlike a held lock, for which
        // acquire returns false. It also shows that acquire does not create the path.
        lock.acquire(test::temp_dir("lock") / "no" / "such");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "LOCK_FAILED");
    }
}

// The lock descriptor is close-on-exec: a program started while the lock is
// held does not keep it alive after this process lets go.
TEST(InstanceLockTest, ChildProgramsDoNotInheritTheLock) {
    auto dir = test::temp_dir("lock");
    InstanceLock lock;
    ASSERT_TRUE(lock.acquire(dir));
    pid_t child = 0;
    // posix_spawn takes pointers to writable characters, so the arguments are arrays rather than
    // literals.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // Released while the child still sleeps. Had the child inherited the descriptor, its copy
    // could keep the lock held for up to 30 seconds.
    lock.release();
    InstanceLock other;
    // An EXPECT rather than an ASSERT, so that the child is killed and reaped even when this
    // fails.
    EXPECT_TRUE(other.acquire(dir));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

} // namespace
} // namespace mirvel
