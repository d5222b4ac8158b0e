// The one way the updater starts an external program (curl, tar, unzip, the
// verifier, /bin/sh): argument list in, everything the child wrote to
// standard output and standard error out, with an optional cancel flag and
// time limit. Never throws for an ordinary failure; the result says what
// happened. The child runs in a process group of its own, and nothing of
// that group outlives the call. The child inherits the environment, working directory and
// standard input, and no other descriptor of this process (sockets, the
// instance lock and log files stay here).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mirvel {

struct ProcessResult {
    bool started = false;   // the child process was created
    bool exited = false;    // the child was waited for and its status read
    int32_t exit_code = -1; // 0..255 on a normal end; 128 + n when signal n ended it
    std::string output;     // standard output and error, in arrival order
    std::string error;      // why it was not run or not waited for
    bool canceled = false;  // stopped because the cancel flag rose
    bool timed_out = false; // stopped because the time limit passed
};

struct ProcessOptions {
    const std::atomic<bool>* cancel = nullptr;
    // 0: no limit. At the limit, or when the cancel flag rises, the child's
    // process group gets SIGTERM and, 2 s later, SIGKILL.
    std::chrono::milliseconds time_limit{0};
    // After the child ended, what it left running in its group is ended the
    // same way. Off only for a launcher whose work leaves the group on its
    // own (`setsid -f` forks before the new session begins).
    bool end_group = true;
};

// `program` without a slash is looked up on PATH. A program that cannot be
// executed shows up as a run that exited with 127.
ProcessResult run_process_capture(const std::string& program, const std::vector<std::string>& arguments,
                                  const ProcessOptions& options = {});
// Shorthand with a cancel flag only.
ProcessResult run_process_capture(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::atomic<bool>* cancel);

// Why a run failed before an exit status was known.
std::string process_failure_text(const ProcessResult& result);
// The last line holding anything but blanks, trimmed; "" when none.
std::string last_output_line(const std::string& output);
// One line: CR dropped, LF to a space, trimmed, cut to `limit` bytes + "…".
std::string compact_output(const std::string& output, size_t limit);
// The short reason the package steps report: the compacted output, else
// "退出码 <n>"; for a run that never started, why.
std::string package_command_error(const ProcessResult& result);

} // namespace mirvel
