// Runs the built executable as a child process with its own environment,
// capturing standard output and error in files.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mirvel::test {

struct ProcessResult {
    int status = -1;  // exit status; 128 + n when killed by signal n
    std::string out;
    std::string err;
};

// How a child starts, beyond its arguments and environment.
struct ChildOptions {
    std::filesystem::path binary;  // empty: the built program
    int64_t file_size_limit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 for none
    int umask = -1;                // the child's file creation mask, -1 to inherit the test's
};

class Child {
public:
    // `env` entries override the inherited environment; an empty value unsets.
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits (up to 60 s) until standard output contains `text`; false if the
    // process ended or the wait ran out first.
    bool wait_for_output(const std::string& text);
    void signal(int sig);
    // Waits for the end; kills it after 60 s so a hung child cannot hang the test.
    ProcessResult wait();

private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    bool reaped_ = false;
    int status_ = -1;
};

// An environment that keeps a child away from the real home directory and
// from any configuration or log settings of the machine running the tests.
std::map<std::string, std::string> clean_env(const std::filesystem::path& home);

ProcessResult run_binary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                         const ChildOptions& options = {});
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// GET on 127.0.0.1:port; the status, 0 when nothing answered.
int http_get_status(int port, const std::string& path, std::string* body = nullptr);
// POST with an empty JSON body and the given headers; the status, 0 when nothing answered.
int http_post_status(int port, const std::string& path, const std::map<std::string, std::string>& headers);

} // namespace mirvel::test
