// Linux: data under $XDG_DATA_HOME (else ~/.local/share), the executable from
// /proc/self/exe, the instance lock by flock (on app.lock and on the data
// directory). Local mode opens the GTK window
// when built with MIRVEL_DESKTOP and a display is there; otherwise it prints
// the address and serves until it is told to stop.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/platform.h"
#include "core/error.h"
#ifdef MIRVEL_DESKTOP
#include "desktop/gtk/run_window.h"
#endif

namespace mirvel::platform {

namespace {

constexpr const char* kAppFolder = "mirvel-inventory";

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string name() { return "Linux"; }

std::filesystem::path app_data_dir() {
    // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
    const std::string xdg = env_text("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg) / kAppFolder;
    std::string home = env_text("HOME");
    std::filesystem::path base = home.empty() ? std::filesystem::current_path() : std::filesystem::path(home);
    return base / ".local" / "share" / kAppFolder;
}

std::string app_data_dir_hint() { return std::string("~/.local/share/") + kAppFolder; }

std::string sync_service_for(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(dir, ec);
    if (ec) {
        p = std::filesystem::absolute(dir, ec);
        if (ec) p = dir;
    }
    std::string text = p.native();
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text.find("/library/mobile documents/") != std::string::npos) return "iCloud Drive";
    if (ends_with(text, "/onedrive") || text.find("/onedrive/") != std::string::npos) return "OneDrive";
    return {};
}

int run_webview(const std::string& url, const std::string& title, const std::function<bool()>& keep_running,
                const WebviewContext& context) {
#ifdef MIRVEL_DESKTOP
    if (desktop::gtk::display_available()) {
        return desktop::gtk::run_window({url, title, keep_running, context.backup_dir, context.arguments});
    }
    std::cout << "未检测到图形界面，请用浏览器打开: " << url << std::endl;
#else
    std::cout << title << "：本平台没有桌面窗口，请用浏览器打开: " << url << std::endl;
#endif
    while (keep_running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}

} // namespace mirvel::platform

namespace mirvel {

namespace {

// The first line of the lock file, trailing CR and spaces off; empty when
// the file is gone or unreadable. Only the first line counts; a foreign file
// cannot flood the message.
std::string read_holder(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char buf[64] = {};
    in.read(buf, sizeof buf);
    std::string line(buf, static_cast<size_t>(in.gcount()));
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool same_file(int fd, const std::filesystem::path& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

bool InstanceLock::acquire(const std::filesystem::path& data_dir) {
    release();
    path_ = data_dir / "app.lock";
    // The data directory itself is locked too: deleting app.lock while an
    // instance runs cannot lift that lock. A file system that cannot lock a
    // directory leaves app.lock alone to do the work.
    dir_fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ >= 0 && ::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(dir_fd_);
        dir_fd_ = -1;
        if (err == EWOULDBLOCK) {
            holder_pid_ = read_holder(path_);
            return false;
        }
    }
    for (;;) {
        // Close-on-exec: a child process (updater, external tools) must not
        // inherit the lock and keep it alive after this process ends.
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            release();
            throw AppError("LOCK_FAILED", "无法打开单实例锁文件：" + path_.native() + "：" + std::strerror(err));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            release();
            if (err != EWOULDBLOCK) {
                throw AppError("LOCK_FAILED", "无法锁定单实例锁文件：" + path_.native() + "：" + std::strerror(err));
            }
            holder_pid_ = read_holder(path_);
            return false;
        }
        // A file deleted or replaced between the open and the lock is not
        // the lock another instance would look at: lock the one named now.
        if (same_file(fd, path_)) {
            fd_ = fd;
            break;
        }
        ::close(fd);
    }
    // Rewrites the holder's pid in place; the old, possibly longer, text goes.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return true;
}

void InstanceLock::release() {
    for (int* fd : {&fd_, &dir_fd_}) {
        if (*fd == -1) continue;
        ::flock(*fd, LOCK_UN);
        ::close(*fd);
        *fd = -1;
    }
    holder_pid_.clear();
}

} // namespace mirvel
