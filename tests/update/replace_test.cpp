// The replacement script: one golden text, then real runs in a scratch
// folder with shell-script stand-ins for the old and new programs and a
// health address this test answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>

#include "support/eventually.h"
#include "support/paths.h"
#include "update/process_runner.h"
#include "update/replace.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;

// The generated script is compared byte for byte, so any change to its wording or layout has to be
// made in the literal too. The second argument is the hidden copy of the new program, which
// becomes NEW.
TEST(ReplaceScript, GoldenText) {
    // The two wait times are not set, so the 120 and 600 in the text below also pin the defaults.
    UpdateApplyOptions o;
    o.executable = "/opt/mirvel/mirvel-inventory";
    // A single quote can't appear inside a single-quoted shell word. The script closes the word,
    // adds an escaped quote and opens it again, so it's becomes it'\''s.
    o.arguments = {"--server", "--data", "/srv/it's here"};
    o.working_directory = "/srv";
    o.log_path = "/srv/data/updates/staging-1.0.3-202611190002/update-apply.log";
    o.pid = 4242;
    o.health_url = "http://127.0.0.1:8080/api/health";
    o.old_version = "1.0.2";
    o.new_version = "1.0.3";
    // The literal begins right after the parenthesis because #! must be the first two bytes of the
    // script. The old program is kept through a hard link, so EXE exists at every moment, and mv
    // then renames the new copy over it. Both files are in one folder, which keeps this a plain
    // rename. Health needs the expected version in the reply, not just an answer, so another
    // server on that address doesn't count as success.
    const std::string expected = R"GOLDEN(#!/bin/sh
# Written by the server's updater: swaps the executable once the server has
# stopped, restarts it and rolls back when the new release does not come up.
PID=4242
EXE='/opt/mirvel/mirvel-inventory'
OLD="$EXE.old"
NEW='/opt/mirvel/.mirvel-inventory.update-0a1b2c3d4e5f'
LOG='/srv/data/updates/staging-1.0.3-202611190002/update-apply.log'
CWD='/srv'
HEALTH='http://127.0.0.1:8080/api/health'
OLD_VERSION='1.0.2'
NEW_VERSION='1.0.3'
EXIT_WAIT=120
HEALTH_WAIT=600
CHILD=
log() { printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >> "$LOG"; }
# A process that ended but was not reaped yet counts as ended.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  if [ -r "/proc/$1/status" ] && grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; then return 1; fi
  return 0
}
healthy() {
  BODY=$(curl --noproxy '*' -s -f --max-time 5 "$HEALTH" 2>/dev/null) || return 1
  case "$BODY" in *"\"version\":\"$1\""*) return 0 ;; esac
  return 1
}
start() {
  ( cd "$CWD" 2>/dev/null || cd "$(dirname "$EXE")"; exec nohup "$EXE" '--server' '--data' '/srv/it'\''s here' >> "$LOG" 2>&1 ) &
  CHILD=$!
}
# 0: healthy with version $1; 1: the process ended; 2: the wait ran out.
watch() {
  T=0
  while [ "$T" -lt "$HEALTH_WAIT" ]; do
    if healthy "$1"; then return 0; fi
    if ! alive "$CHILD"; then return 1; fi
    sleep 1
    T=$((T + 1))
  done
  if healthy "$1"; then return 0; fi
  return 2
}
stop_child() {
  kill -TERM "$CHILD" 2>/dev/null
  T=0
  while alive "$CHILD" && [ "$T" -lt 10 ]; do sleep 1; T=$((T + 1)); done
  kill -KILL "$CHILD" 2>/dev/null
  wait "$CHILD" 2>/dev/null
}
restart_old() {
  start
  if watch "$OLD_VERSION"; then
    log "[更新] 旧版本 $OLD_VERSION 已重新启动"
    exit 1
  fi
  stop_child
  log "[更新] 旧版本未能启动：数据库可能已被新版本升级，请用升级前的 pre-v 备份恢复"
  exit 1
}
log "[更新] 等待旧进程 $PID 退出"
T=0
while alive "$PID"; do
  T=$((T + 1))
  if [ "$T" -ge "$EXIT_WAIT" ]; then
    rm -f "$NEW"
    log "[更新] 替换超时：旧进程未退出，未做任何改动"
    exit 1
  fi
  sleep 1
done
if ! ln -f "$EXE" "$OLD" 2>>"$LOG"; then
  rm -f "$NEW"
  log "[更新] 无法保留旧版本，已放弃替换"
  restart_old
fi
if ! mv -f "$NEW" "$EXE" 2>>"$LOG"; then
  rm -f "$NEW" "$OLD"
  log "[更新] 无法替换程序，已放弃替换"
  restart_old
fi
log "[更新] 已替换程序，启动新版本 $NEW_VERSION"
start
watch "$NEW_VERSION"
RESULT=$?
if [ "$RESULT" -eq 0 ]; then
  rm -f "$OLD"
  log "[更新] 新版本 $NEW_VERSION 已启动并通过健康检查"
  exit 0
fi
if [ "$RESULT" -eq 1 ]; then
  log "[更新] 新版本启动后退出，回滚到旧版本"
else
  log "[更新] 新版本 $HEALTH_WAIT 秒内未通过健康检查，回滚到旧版本"
fi
stop_child
if ! mv -f "$OLD" "$EXE" 2>>"$LOG"; then
  log "[更新] 无法恢复旧版本：$OLD"
  exit 1
fi
log "[更新] 已恢复旧版本 $OLD_VERSION"
restart_old
)GOLDEN";
    EXPECT_EQ(update_replace_script(o, "/opt/mirvel/.mirvel-inventory.update-0a1b2c3d4e5f"), expected);

    // No arguments: nothing between the program and the redirection.
    o.arguments.clear();
    // The health command and the restart share one start function, so a stray empty argument here
    // would reach the old program as well as the new one.
    EXPECT_NE(update_replace_script(o, "/x/new").find("exec nohup \"$EXE\" >> \"$LOG\" 2>&1 ) &"), std::string::npos);
    // pid 0: this process.
    o.pid = 0;
    EXPECT_NE(update_replace_script(o, "/x/new").find("PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);
    // A line break in anything the script carries: no script.
    o.arguments = {"--data", "a\nb"};
    // An empty string is the refusal signal; callers have to test for it before writing or running
    // a script. A missing executable, checked next, is refused the same way.
    EXPECT_EQ(update_replace_script(o, "/x/new"), "");
    o.arguments.clear();
    o.executable.clear();
    EXPECT_EQ(update_replace_script(o, "/x/new"), "");
    EXPECT_EQ(health_url_for("0.0.0.0", 8080), "http://127.0.0.1:8080/api/health");
    EXPECT_EQ(health_url_for("192.168.1.5", 80), "http://192.168.1.5:80/api/health");
    EXPECT_EQ(health_url_for("::", 81), "http://[::1]:81/api/health");
}

// A scratch installation: bin/app is the "old" program, a stand-in that
// records its pid, version and arguments and then sleeps; the health route
// answers the version the running stand-in wrote.
class ReplaceRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::temp_dir("replace");
        exe_ = dir_ / "bin" / "app";
        write_program(exe_, stand_in("1.0.2", true));
        health_.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
            const std::string v = test::read_file(dir_ / "version");
            if (v.empty()) {
                res.status = 503;
                return;
            }
            res.set_content("{\"mode\":\"server\",\"version\":\"" + v + "\"}", "application/json");
        });
        // Binding happens before the thread starts, so the port is known by the time options()
        // builds the health address. The loop after it waits until the server accepts requests.
        port_ = health_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { health_.listen_after_bind(); });
        while (!health_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void TearDown() override {
        health_.stop();
        thread_.join();
        const std::string pid = test::read_file(dir_ / "pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A program that writes its pid and `version`, its arguments, then
    // sleeps (or exits at once when `stays` is false).
    std::string stand_in(const std::string& version, bool stays) {
        // The --version branch comes first and exits, so asking for the version leaves no pid,
        // argument or version file behind. exec keeps the shell's pid for the sleeper, which makes
        // the recorded pid the right one to kill. A program that doesn't stay writes its pid and
        // arguments but never a version, so the health route can't report it.
        const std::string d = dir_.string();
        return "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo " + version + "; exit 0; }\n"
               "echo $$ > '" + d + "/pid'\n"
               "printf '%s\\n' \"$@\" > '" + d + "/args-" + version + "'\n" +
               (stays ? "printf " + version + " > '" + d + "/version'\nexec sleep 30\n" : "exit 1\n");
    }

    static void write_program(const fs::path& path, const std::string& text) {
        test::write_file(path, text);
        fs::permissions(path, fs::perms::owner_all);
    }

    // The options of a run whose old process has already ended.
    UpdateApplyOptions options() {
        // Waits are cut to 2 seconds so that the failing runs end quickly; the health time-out
        // test expects that 2 in its log message.
        UpdateApplyOptions o;
        o.executable = exe_;
        o.arguments = {"--server", "--data", "/srv/it's"};
        o.working_directory = dir_;
        o.log_path = dir_ / "update-apply.log";
        o.pid = ended_pid();
        o.health_url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health";
        o.old_version = "1.0.2";
        o.new_version = "1.0.3";
        o.exit_wait_seconds = 2;
        o.health_wait_seconds = 2;
        return o;
    }

    // The call returns after the shell has exited and been waited for, so the pid it printed
    // belongs to a process that is gone and the script's first wait ends at once.
    static int64_t ended_pid() {
        const ProcessResult r = run_process_capture("/bin/sh", {"-c", "echo $$"});
        return std::stoll(r.output);
    }

    // Writes the new program as the hidden copy and runs the script to its end.
    std::string run(const UpdateApplyOptions& o, const std::string& new_program) {
        // The copy sits beside the program, as the script expects for its rename. The name starts
        // with a dot and the program's own name, and tests look for it afterwards to see whether
        // it was used up or removed.
        const fs::path copy = dir_ / "bin" / ".app.update-1";
        write_program(copy, new_program);
        const fs::path script = dir_ / "apply-update.sh";
        test::write_file(script, update_replace_script(o, copy));
        // The script's exit status is not checked here, because it is 1 after a rollback as well
        // as after a failure. The tests tell the outcomes apart by the returned log and the files
        // left behind.
        const ProcessResult r = run_process_capture("/bin/sh", {script.string()});
        EXPECT_TRUE(r.exited);
        return test::read_file(o.log_path);
    }

    fs::path dir_, exe_;
    httplib::Server health_;
    std::thread thread_;
    int port_ = 0;
};

// On success the hidden copy has become the program and the .old link is dropped, so one file
// remains in bin.
TEST_F(ReplaceRun, Healthy) {
    const std::string log = run(options(), stand_in("1.0.3", true));
    EXPECT_NE(log.find("[更新] 新版本 1.0.3 已启动并通过健康检查"), std::string::npos) << log;
    EXPECT_EQ(test::read_file(exe_), stand_in("1.0.3", true));
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "app.old"));
    EXPECT_FALSE(fs::exists(dir_ / "bin" / ".app.update-1"));
    // An argument with a quote reaches the new program unchanged.
    EXPECT_EQ(test::read_file(dir_ / "args-1.0.3"), "--server\n--data\n/srv/it's\n");
}

TEST_F(ReplaceRun, NewReleaseExitsAtOnce) {
    const std::string old_bytes = test::read_file(exe_);
    const std::string log = run(options(), stand_in("1.0.3", false));
    EXPECT_NE(log.find("[更新] 新版本启动后退出，回滚到旧版本"), std::string::npos) << log;
    EXPECT_NE(log.find("[更新] 旧版本 1.0.2 已重新启动"), std::string::npos) << log;
    EXPECT_EQ(test::read_file(exe_), old_bytes);
    EXPECT_EQ(test::read_file(dir_ / "version"), "1.0.2");
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "app.old"));
}

TEST_F(ReplaceRun, NewReleaseNeverHealthy) {
    const std::string old_bytes = test::read_file(exe_);
    // This program stays up and the route answers 200, but with 9.9.9 instead of 1.0.3. The wait
    // of 2 therefore runs out and watch returns 2, which selects the time-out message. The sleeper
    // is stopped before the old program returns and overwrites the version file.
    const std::string log = run(options(), stand_in("9.9.9", true));
    EXPECT_NE(log.find("[更新] 新版本 2 秒内未通过健康检查，回滚到旧版本"), std::string::npos) << log;
    EXPECT_NE(log.find("[更新] 旧版本 1.0.2 已重新启动"), std::string::npos) << log;
    EXPECT_EQ(test::read_file(exe_), old_bytes);
}

TEST_F(ReplaceRun, OldProcessNeverExits) {
    const std::string old_bytes = test::read_file(exe_);
    std::atomic<bool> stop{false};
    pid_t sleeper = ::fork();
    // The health server's thread is running at the time of the fork, so the child calls nothing
    // but exec and _exit, which are allowed in that state.
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    UpdateApplyOptions o = options();
    // With an exit wait of 2 the script sleeps once at T=1 and gives up at T=2, before it has
    // touched the program.
    o.pid = sleeper;
    const std::string log = run(o, stand_in("1.0.3", true));
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_NE(log.find("[更新] 替换超时：旧进程未退出，未做任何改动"), std::string::npos) << log;
    EXPECT_EQ(test::read_file(exe_), old_bytes);
    EXPECT_FALSE(fs::exists(dir_ / "bin" / ".app.update-1"));
    EXPECT_FALSE(fs::exists(dir_ / "version"));
}

TEST_F(ReplaceRun, OldBuildDownToo) {
    // The old program cannot come up after the rollback either.
    write_program(exe_, stand_in("1.0.2", false));
    const std::string log = run(options(), stand_in("1.0.3", false));
    EXPECT_NE(log.find("[更新] 旧版本未能启动：数据库可能已被新版本升级，请用升级前的 pre-v 备份恢复"), std::string::npos)
        << log;
}

TEST_F(ReplaceRun, ScheduledDetached) {
    const fs::path copy = dir_ / "bin" / ".app.update-2";
    write_program(copy, stand_in("1.0.3", true));
    UpdateApplyOptions o = options();
    // With no log path given, the log is expected as update-apply.log in the staging folder. That
    // folder doesn't exist yet either, so scheduling has to create it.
    o.log_path.clear();
    const fs::path staging = dir_ / "updates" / "staging-1.0.3-2";
    const UpdatePackageResult r = schedule_update_replace(copy, o, staging);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "已准备替换：服务将退出，随后自动替换程序并重启");
    struct stat st {};
    ASSERT_EQ(::stat((staging / "apply-update.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Scheduling returns while the script is still working in the background, so the log is polled
    // until the success line appears.
    EXPECT_TRUE(test::eventually([&] {
        return test::read_file(staging / "update-apply.log").find("已启动并通过健康检查") != std::string::npos;
    }));

    o.arguments = {"line\nbreak"};
    // The script of the first run is removed beforehand; otherwise its presence would hide whether
    // the refused call had written one.
    fs::remove(staging / "apply-update.sh");
    const UpdatePackageResult refused = schedule_update_replace(copy, o, staging);
    EXPECT_EQ(refused.code, "UPDATE_APPLY_UNSUPPORTED");
    EXPECT_FALSE(fs::exists(staging / "apply-update.sh"));
}

// The copy is actually run and has to both print the expected version and exit with 0. Printing
// 1.0.3 and then returning 2 is refused like a wrong version or a file that can't be executed.
TEST(PrepareReplacement, CopyMustRunAsTheRelease) {
    const fs::path dir = test::temp_dir("prepare");
    const fs::path exe = dir / "bin" / "app";
    test::write_file(exe, "old");
    const struct {
        const char* name;
        std::string program;
        const char* code;  // empty: prepared
    } cases[] = {
        {"prints the version", "#!/bin/sh\necho 1.0.3\n", ""},
        {"prints another version", "#!/bin/sh\necho 1.0.4\n", "UPDATE_PACKAGE_INVALID"},
        {"fails", "#!/bin/sh\necho 1.0.3; exit 2\n", "UPDATE_PACKAGE_INVALID"},
        {"not a program", "just bytes", "UPDATE_PACKAGE_INVALID"},
    };
    for (const auto& c : cases) {
        const fs::path payload = dir / "payload";
        test::write_file(payload, c.program);
        const UpdatePackageResult r = prepare_replacement(payload, exe, "1.0.3");
        // Copies are found by prefix, because the rest of their name is chosen by
        // prepare_replacement. A refusal must leave none behind.
        std::vector<fs::path> hidden;
        for (const auto& e : fs::directory_iterator(exe.parent_path())) {
            if (e.path().filename().string().rfind(".app.update-", 0) == 0) hidden.push_back(e.path());
        }
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(r.ok) << c.name << " " << r.message;
            ASSERT_EQ(hidden.size(), 1u) << c.name;
            EXPECT_EQ(r.file, hidden[0]);
            EXPECT_EQ(fs::status(r.file).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << c.name;
            EXPECT_EQ(test::read_file(r.file), c.program);
            // Removing the accepted copy keeps the count for the next case at its own copies.
            fs::remove(r.file);
        } else {
            EXPECT_EQ(r.code, c.code) << c.name;
            EXPECT_TRUE(hidden.empty()) << c.name << ": the copy goes";
        }
        EXPECT_EQ(test::read_file(exe), "old") << c.name;
    }
    // The payload still holds the non-program bytes of the last case, yet the code is
    // UPDATE_APPLY_FAILED, so the copy into the missing folder fails before the program is tried.
    const UpdatePackageResult unwritable = prepare_replacement(dir / "payload", dir / "missing" / "app", "1.0.3");
    EXPECT_EQ(unwritable.code, "UPDATE_APPLY_FAILED");
}

} // namespace
} // namespace mirvel
