#include "update/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mirvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(100);
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr size_t kChunk = 4096;
// After the child ended, what is still in the pipe is read up to this much
// (a grandchild that keeps writing must not hold the caller).
constexpr size_t kDrainLimit = 1 << 20;

std::string system_text(int err) { return std::strerror(err); }

// Reads what is there without blocking; false at end of file or on an error.
bool read_available(int fd, std::string& out, size_t limit) {
    char buf[kChunk];
    size_t taken = 0;
    while (taken < limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

void decode_status(int status, ProcessResult& r) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.exit_code = 128 + WTERMSIG(status);
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether a process of the group still runs. A member that has ended but
// waits for its new parent to reap it still counts for kill(), so /proc
// decides.
bool group_running(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    if (ec) return true;
    for (; it != end; it.increment(ec)) {
        if (ec) return true;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold anything but ends at the last ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        const char state = stat[close + 2];
        long pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 3, " %*d %ld", &pgrp) != 1) continue;
        if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

// Ends what runs on in the child's process group: SIGTERM (unless already
// sent), SIGKILL at `kill_at`, then waits a little for the kill to land.
void end_group(pid_t group, bool term_sent, Clock::time_point kill_at) {
    if (!group_running(group)) return;
    if (!term_sent) {
        ::kill(-group, SIGTERM);
        kill_at = Clock::now() + kKillGrace;
    }
    bool killed = false;
    Clock::time_point give_up{};
    while (group_running(group)) {
        const auto now = Clock::now();
        if (!killed && now >= kill_at) {
            ::kill(-group, SIGKILL);
            killed = true;
            give_up = now + kKillGrace;
        } else if (killed && now >= give_up) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

ProcessResult run_process_capture(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::atomic<bool>* cancel) {
    ProcessOptions options;
    options.cancel = cancel;
    return run_process_capture(program, arguments, options);
}

ProcessResult run_process_capture(const std::string& program, const std::vector<std::string>& arguments,
                                  const ProcessOptions& options) {
    ProcessResult r;
    if (program.empty()) {
        r.error = "程序路径为空";
        return r;
    }
    const std::atomic<bool>* cancel = options.cancel;
    if (cancel && cancel->load()) {
        r.canceled = true;
        r.error = "已取消";
        return r;
    }

    // Everything the child needs is built here: after fork it may only
    // call async-signal-safe functions.
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.error = "无法创建输出管道：" + system_text(errno);
        return r;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        r.error = "无法创建子进程：" + system_text(err);
        return r;
    }
    if (pid == 0) {
        // A group of its own: a time-out or the end reaches whatever it starts.
        ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close_range(3, ~0U, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    r.started = true;
    ::setpgid(pid, pid);  // also here, so no signal below can miss the group
    ::close(fds[1]);
    const int fd = fds[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const auto start = Clock::now();
    const bool limited = options.time_limit.count() > 0;
    const auto deadline = start + options.time_limit;
    bool eof = false;
    bool reaped = false;
    bool terminating = false;
    bool killed = false;
    Clock::time_point kill_at{};
    int status = 0;

    for (;;) {
        if (!reaped) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
            } else if (w < 0 && errno != EINTR) {
                r.error = "无法获取子进程退出状态：" + system_text(errno);
                break;
            }
        }
        if (reaped) {
            if (!eof) read_available(fd, r.output, kDrainLimit);
            break;
        }

        // Looked at on every pass, not only after a quiet spell.
        const auto now = Clock::now();
        if (!terminating) {
            if (cancel && cancel->load()) {
                r.canceled = true;
            } else if (limited && now >= deadline) {
                r.timed_out = true;
            }
            if (r.canceled || r.timed_out) {
                ::kill(-pid, SIGTERM);
                terminating = true;
                kill_at = now + kKillGrace;
            }
        } else if (!killed && now >= kill_at) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollStep);
        if (limited && !terminating) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            wait = std::max(std::chrono::milliseconds(1), std::min(wait, left));
        }
        if (eof) {
            // The child closed its output but runs on: look at it every 10 ms.
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno != EINTR) eof = true;
            continue;
        }
        if (ready > 0 && !read_available(fd, r.output, kChunk * 16)) eof = true;
    }
    ::close(fd);

    if (!reaped) return r;  // the wait failed: started, not exited
    if (options.end_group) end_group(pid, terminating, kill_at);
    r.exited = true;
    decode_status(status, r);
    return r;
}

std::string process_failure_text(const ProcessResult& r) {
    if (r.started) return "进程已启动，但无法获取退出状态：" + (r.error.empty() ? std::string("原因未知") : r.error);
    return r.error.empty() ? std::string("程序未能启动") : r.error;
}

std::string last_output_line(const std::string& output) {
    size_t end = output.size();
    while (true) {
        const size_t nl = end == 0 ? std::string::npos : output.rfind('\n', end - 1);
        const size_t begin = nl == std::string::npos ? 0 : nl + 1;
        size_t b = begin, e = end;
        while (e > b && (is_blank(output[e - 1]) || output[e - 1] == '\r')) --e;
        while (b < e && is_blank(output[b])) ++b;
        if (e > b) return output.substr(b, e - b);
        if (nl == std::string::npos) return {};
        end = nl;
    }
}

std::string compact_output(const std::string& output, size_t limit) {
    std::string text;
    text.reserve(output.size());
    for (char c : output) {
        if (c == '\r') continue;
        text += c == '\n' ? ' ' : c;
    }
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    text = text.substr(b, e - b);
    if (text.size() > limit) {
        text.resize(limit);
        text += "…";
    }
    return text;
}

std::string package_command_error(const ProcessResult& r) {
    if (!r.started) return r.error.empty() ? std::string("程序未能启动") : r.error;
    std::string text = compact_output(r.output, 600);
    if (text.empty()) text = "退出码 " + std::to_string(r.exit_code);
    return text;
}

} // namespace mirvel
