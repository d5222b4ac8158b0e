/*
 * Runs real child processes, mostly /bin/sh scripts, through run_process_capture and checks the
 * ProcessResult that comes back. The cases go from exit statuses and merged output to time limits,
 * cancelling and the cleanup of whatever a child left running. A time limit or a cancel flag
 * travels in ProcessOptions, and the expected exit code tells which signal ended the child.
 * Several tests read /proc and so need Linux. The last test feeds hand-made results to the text
 * helpers and starts no process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "update/process_runner.h"

namespace mirvel {
namespace {

ProcessResult sh(const std::string& script, const ProcessOptions& options = {}) {
    return run_process_capture("/bin/sh", {"-c", script}, options);
}

// Death by signal is reported as 128 plus the signal number: 9 gives 137 and 15 gives 143. A
// program that isn't found gives 127 yet still counts as started. After sh -c, the first extra
// argument becomes $0, so "$@" begins at "a b", and the empty last argument still prints its own
// bar.
TEST(ProcessRunner, ExitStatuses) {
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        int32_t exit_code;
        std::string output;
    } cases[] = {
        {"ok", "/bin/sh", {"-c", "printf hello"}, 0, "hello"},
        {"status 3", "/bin/sh", {"-c", "exit 3"}, 3, ""},
        {"not on PATH", "mirvel-no-such-program", {}, 127, ""},
        {"SIGKILL", "/bin/sh", {"-c", "kill -9 $$"}, 137, ""},
        {"SIGTERM", "/bin/sh", {"-c", "kill -15 $$"}, 143, ""},
        {"arguments kept whole", "/bin/sh", {"-c", "printf '%s|' \"$@\"", "zero", "a b", "it's", ""}, 0, "a b|it's||"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_process_capture(c.program, c.args);
        EXPECT_TRUE(r.started) << c.name;
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r.output, c.output) << c.name;
        EXPECT_FALSE(r.canceled) << c.name;
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_TRUE(r.error.empty()) << c.name;
    }
}

TEST(ProcessRunner, NotStarted) {
    const ProcessResult empty = run_process_capture("", {});
    EXPECT_FALSE(empty.started);
    EXPECT_EQ(empty.error, "程序路径为空");
    EXPECT_EQ(process_failure_text(empty), "程序路径为空");

    // The flag is already up before the call, so no child is created and the result carries both
    // the canceled mark and an error text.
    std::atomic<bool> cancel{true};
    const ProcessResult canceled = run_process_capture("/bin/sh", {"-c", "exit 0"}, &cancel);
    EXPECT_FALSE(canceled.started);
    EXPECT_TRUE(canceled.canceled);
    EXPECT_EQ(canceled.error, "已取消");
}

TEST(ProcessRunner, InterleavedOutputInArrivalOrder) {
    // Both streams end up in one string. Collecting stdout first and stderr after it would give
    // acbd.
    const ProcessResult r = sh("printf a; printf b >&2; sleep 0.05; printf c; printf d >&2");
    EXPECT_EQ(r.output, "abcd");
}

TEST(ProcessRunner, TimeLimitTermsThenKills) {
    ProcessOptions options;
    options.time_limit = std::chrono::milliseconds(150);
    // exec puts sleep in the shell's place, so SIGTERM hits the sleeper itself and gives 143.
    // Output written before the limit is kept.
    const ProcessResult polite = sh("printf started; exec sleep 30", options);
    EXPECT_TRUE(polite.timed_out);
    EXPECT_TRUE(polite.exited);
    EXPECT_EQ(polite.exit_code, 143);
    EXPECT_EQ(polite.output, "started");

    // A child that ignores SIGTERM is killed two seconds later.
    const ProcessResult stubborn = sh("trap '' TERM; while :; do sleep 0.05; done", options);
    EXPECT_TRUE(stubborn.timed_out);
    EXPECT_EQ(stubborn.exit_code, 137);
}

TEST(ProcessRunner, CancelWhileTheChildKeepsWriting) {
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel.store(true);
    });
    ProcessOptions options;
    options.cancel = &cancel;
    // Output without pause: the flag is looked at on every pass.
    const ProcessResult r = sh("while :; do echo x; done", options);
    raiser.join();
    EXPECT_TRUE(r.canceled);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 143);
    EXPECT_FALSE(r.output.empty());
}

// Closing both streams brings end of file long before the child exits. Taking that as the end and
// then waiting without a limit would block for the full 30 seconds.
TEST(ProcessRunner, ChildClosingItsOutputIsStillWaitedFor) {
    ProcessOptions options;
    options.time_limit = std::chrono::milliseconds(200);
    const ProcessResult r = sh("exec >&- 2>&-; sleep 30", options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 143);
}

// Still running: present in /proc and not a zombie waiting to be reaped.
bool running(pid_t pid) {
    // An ended and reaped process has no stat file, so the read fails and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The state letter follows the command name, which may itself contain spaces or parentheses,
    // hence the search for the last one. In "4242 (sleep) S 1" it is at index 11 and the state at
    // 13.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// A limit of 0 means none. The sleepers inherit the output pipe, so waiting for end of file alone
// would hang for 300 seconds. An ignored SIGTERM stays ignored across exec, so that sleeper needs
// SIGKILL.
TEST(ProcessRunner, NothingTheChildStartedOutlivesTheRun) {
    const struct {
        const char* name;
        std::string script;
        std::chrono::milliseconds limit;
        int32_t exit_code;
    } cases[] = {
        {"child exits, sleeper left behind", "sleep 300 & echo $!", std::chrono::milliseconds(0), 0},
        {"sleeper ignoring SIGTERM left behind", "(trap '' TERM; exec sleep 300) & echo $!",
         std::chrono::milliseconds(0), 0},
        {"time-out while the child waits for its sleeper", "sleep 300 & echo $!; wait",
         std::chrono::milliseconds(300), 143},
        {"time-out, a sleeper in a subshell", "(sleep 300; true) & echo $!; sleep 300",
         std::chrono::milliseconds(300), 143},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.time_limit = c.limit;
        const ProcessResult r = sh(c.script, options);
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        const pid_t sleeper = static_cast<pid_t>(std::atol(r.output.c_str()));
        // Unparsable output gives 0, and signalling pid 0 would hit the test's own process group.
        ASSERT_GT(sleeper, 1) << c.name << ": " << r.output;
        EXPECT_FALSE(running(sleeper)) << c.name;
        if (running(sleeper)) ::kill(sleeper, SIGKILL);
    }
}

TEST(ProcessRunner, NoDescriptorAboveTwoReachesTheChild) {
    // Descriptors this process holds without close-on-exec, like a socket
    // or the instance lock would be.
    const int file = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // If a standard descriptor were closed, open could return a number below 3 and the test would
    // prove nothing.
    ASSERT_GE(file, 3);
    const ProcessResult r = run_process_capture("/bin/sh", {"-c", "ls -1 /proc/$$/fd"});
    ::close(file);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(ProcessOutput, Helpers) {
    EXPECT_EQ(last_output_line("first\nsecond\n\n  \r\n"), "second");
    EXPECT_EQ(last_output_line("  x \t\r"), "x");
    EXPECT_EQ(last_output_line(""), "");
    EXPECT_EQ(last_output_line("\n\n"), "");
    EXPECT_EQ(compact_output(" one\r\ntwo\r\n", 600), "one two");
    EXPECT_EQ(compact_output(" \t ", 600), "");
    const std::string long_text(700, 'x');
    EXPECT_EQ(compact_output(long_text, 600), std::string(600, 'x') + "…");

    // The same object is filled in step by step, so the order of these checks matters. Without an
    // exit code the text says the status is unknown; with one the code is named; once there is
    // output, that replaces the code.
    ProcessResult started;
    started.started = true;
    EXPECT_EQ(process_failure_text(started), "进程已启动，但无法获取退出状态：原因未知");
    ProcessResult never;
    EXPECT_EQ(process_failure_text(never), "程序未能启动");
    EXPECT_EQ(package_command_error(never), "程序未能启动");
    started.exit_code = 2;
    EXPECT_EQ(package_command_error(started), "退出码 2");
    started.output = "tar: bad\n";
    EXPECT_EQ(package_command_error(started), "tar: bad");
}

} // namespace
} // namespace mirvel
