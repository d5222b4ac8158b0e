// Linux: data under $XDG_DATA_HOME (else ~/.local/share), the executable from
// /proc/self/exe, the instance lock by flock. Local mode opens the GTK window
// when built with MIRVEL_DESKTOP and a display is there; otherwise it prints
// the address and serves until it is told to stop.
#include <fcntl.h>
#include <sys/file.h>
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

std::filesystem::path current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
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

bool InstanceLock::acquire(const std::filesystem::path& data_dir) {
    release();
    path_ = data_dir / "app.lock";
    // Close-on-exec: a child process (updater, external tools) must not
    // inherit the lock and keep it alive after this process ends.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw AppError("LOCK_FAILED", "无法打开单实例锁文件：" + path_.native());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) {
            throw AppError("LOCK_FAILED", "无法锁定单实例锁文件：" + path_.native() + "：" + std::strerror(err));
        }
        // Only the first line counts; a foreign file cannot flood the message.
        std::ifstream in(path_, std::ios::binary);
        char buf[64] = {};
        in.read(buf, sizeof buf);
        std::string line(buf, static_cast<size_t>(in.gcount()));
        line = line.substr(0, line.find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        holder_pid_ = line;
        return false;
    }
    fd_ = fd;
    // Rewrites the holder's pid in place; the old, possibly longer, text goes.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return true;
}

void InstanceLock::release() {
    if (fd_ != -1) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    holder_pid_.clear();
}

} // namespace mirvel
