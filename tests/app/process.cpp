/*
 * Starts a program in a forked child with a chosen environment, collects its output through files
 * and reports how it ended; small socket and HTTP helpers talk to it once it serves. The
 * constructor prepares everything before the fork, and the child then redirects its output and
 * becomes the program. Polling for text and waiting for the end may both reap the child, so they
 * share reaped_ and status_. After that the process id may belong to another process and is not
 * signalled again. The output directory goes with the object, so output must be read before then,
 * while a ProcessResult keeps its own copies.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <sstream>
#include <thread>

#include "support/paths.h"

extern char** environ;

namespace mirvel::test {

namespace {

// A file that cannot be opened gives an empty string. That matters when output is polled before
// the child has created its files.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const ChildOptions& options)
    : dir_(temp_dir("proc")) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Splits at the first '=', so a value may hold more of them: "A=b=c" becomes "A" and
        // "b=c".
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty()) {
            merged.erase(k);
        } else {
            merged[k] = v;
        }
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken once env_text has stopped growing; a later push_back could move the
    // strings and leave them dangling. argv is built the same way below.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {options.binary.empty() ? binary_path().string() : options.binary.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Built before the fork, so the child need not allocate. If another thread held the
    // allocator's lock at the fork, an allocation in the child could hang.
    const std::string out_path = (dir_ / "out").string();
    const std::string err_path = (dir_ / "err").string();
    pid_ = ::fork();
    // The child does not return from this block: it either becomes the program or leaves with
    // status 127 through _exit, which skips the exit handlers and stream buffers copied from the
    // test.
    if (pid_ == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.file_size_limit >= 0) {
            // An ignored SIGXFSZ survives exec: writes past the limit fail with EFBIG.
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            // The hard limit is lowered too, so an unprivileged program cannot raise it again. The
            // limit also covers the captured output files.
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Set after the output files are opened, so the mask affects what the program creates and
        // not the capture.
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

Child::~Child() {
    // Kills a child that a failed assertion left running, then reaps it so that no zombie remains.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string Child::out() const { return read_all(dir_ / "out"); }
std::string Child::err() const { return read_all(dir_ / "err"); }

bool Child::wait_for_output(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        int st = 0;
        if (!reaped_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            // Follows the shell's convention: SIGKILL is 9, so a killed child reports 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        // Reads once more after the end, because the child may have written the text between the
        // search above and its exit.
        if (reaped_) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Child::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

ProcessResult Child::wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reaped_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Does not leave the loop: the next rounds reap the killed child, so a hang comes back as
        // status 137 with the output so far.
        if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ProcessResult{status_, out(), err()};
}

// The empty values rely on Child removing such entries from the inherited environment.
std::map<std::string, std::string> clean_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},       {"XDG_DATA_HOME", (home / "xdg").string()},
            {"MIRVEL_CONFIG", ""},         {"MIRVEL_LOG_DIR", ""},
            {"MIRVEL_LOG_LEVEL", ""},      {"MIRVEL_PASSWORD", ""},
            // No display: a desktop build falls back to printing the address.
            {"DISPLAY", ""},               {"WAYLAND_DISPLAY", ""}};
}

ProcessResult run_binary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const ChildOptions& options) {
    Child c(args, env, options);
    return c.wait();
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which port it was. The socket is
    // closed before returning, so another process could take the port before the caller uses it.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int http_get_status(int port, const std::string& path, std::string* body) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    auto r = client.Get(path.c_str());
    if (!r) return 0;
    if (body) *body = r->body;
    return r->status;
}

int http_post_status(int port, const std::string& path, const std::map<std::string, std::string>& headers) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    httplib::Headers h(headers.begin(), headers.end());
    // Headers is a multimap, so an entry of the same name from the caller would stay beside this
    // one rather than be replaced.
    h.emplace("X-API-Version", "1");
    auto r = client.Post(path.c_str(), h, "{}", "application/json");
    return r ? r->status : 0;
}

} // namespace mirvel::test
