// Install and rollback of the user's own executable, and the page's update
// messages. The package is the executable itself: verified by size and
// SHA-256, tried with --version, copied beside the target and renamed over
// it by a script that waits for this process to end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/log.h"
#include "desktop/shell_identity.h"
#include "desktop/updater.h"
#include "update/process_runner.h"
#include "update/rules.h"
#include "update/verifier.h"

extern char** environ;

namespace mirvel::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* kSystemInstalled = "程序由系统安装，请用系统的软件包管理器升级";

// Each word brings its own leading space, so the result can follow "$CURRENT" directly and an
// empty list adds nothing.
std::string args_words(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) out += " " + shell_quote(a);
    return out;
}

// Common start of both scripts. Paths are quoted once here and later used as "$CURRENT" and so on,
// so spaces in them do no harm. log() appends a timestamped line to the log file.
std::string script_head(const fs::path& current, const fs::path& log, int64_t pid, const fs::path& working_dir) {
    return "#!/bin/sh\n"
           "CURRENT=" + shell_quote(current.string()) + "\n"
           "LOG=" + shell_quote(log.string()) + "\n"
           "PID=" + std::to_string(pid) + "\n"
           "WORKDIR=" + shell_quote(working_dir.string()) + "\n"
           "log() { printf '%s %s\\n' \"$(date '+%Y-%m-%d %H:%M:%S')\" \"$1\" >> \"$LOG\"; }\n";
}

// Waits for this process (240 rounds: about two minutes); runs
// `on_timeout` when it outlives them.
std::string wait_loop(const std::string& on_timeout, int rounds) {
    // kill -0 sends no signal and just tests whether the process exists. With rounds = 2 the loop
    // sleeps twice, about one second, and the third pass runs on_timeout. That text has to end the
    // script itself, because the loop would otherwise go on.
    return "log \"等待当前进程退出\"\n"
           "n=0\n"
           "while kill -0 \"$PID\" 2>/dev/null; do\n"
           "  n=$((n + 1))\n"
           "  if [ \"$n\" -gt " + std::to_string(rounds) + " ]; then\n" +
           on_timeout +
           "  fi\n"
           "  sleep 0.5\n"
           "done\n";
}

// Writes a hidden temporary file in the target's own directory and renames it over the target, so
// a reader finds the old content or the complete new one. `error` must not be null; it is set on
// failure, when the temporary file is also removed.
bool write_file_mode(const fs::path& path, const std::string& bytes, mode_t mode, std::string* error) {
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // The mode given to open() is cut by the umask and ignored for a leftover temporary file, so
    // fchmod sets it exactly. A short write counts as a failure.
    bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int err = errno;
    // The system call stands before `&& ok` so that it runs even after a failed write; the same
    // order below makes sure the descriptor is closed. The sync comes before the rename so that
    // the new name does not point at data still unwritten.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        *error = std::strerror(ok ? errno : err);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Holds the whole file in memory while copying. The target appears through write_file_mode, so a
// copy that breaks off leaves no partial file under the final name.
bool copy_file_mode(const fs::path& from, const fs::path& to, mode_t mode, std::string* error) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        *error = "无法读取 " + from.string();
        return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return write_file_mode(to, bytes, mode, error);
}

} // namespace

// Makes one shell word that the shell takes literally. Inside single quotes nothing can be
// escaped, so an apostrophe closes the quotes, adds an escaped one and opens them again: it's
// becomes 'it'\''s'. Empty text gives '', which still counts as an argument.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The script waits for `pid` to end, moves the copy over the program and starts the program again.
// A failed move also restarts it, then with the old version, and shows in the exit status. After a
// timeout nothing is started, since the old process is still running; the copy is deleted.
std::string install_script(const fs::path& current, const fs::path& copy, const fs::path& log, int64_t pid,
                           const std::vector<std::string>& arguments, const fs::path& working_dir, int wait_rounds) {
    return script_head(current, log, pid, working_dir) + "COPY=" + shell_quote(copy.string()) + "\n" +
           wait_loop("    log \"等待超时，放弃安装\"\n    rm -f \"$COPY\"\n    exit 1\n", wait_rounds) +
           "if mv -f \"$COPY\" \"$CURRENT\"; then\n"
           "  log \"安装完成，启动新版本\"\n"
           "  status=0\n"
           "else\n"
           "  log \"替换程序失败，保留当前版本\"\n"
           "  rm -f \"$COPY\"\n"
           "  status=1\n"
           "fi\n"
           "cd \"$WORKDIR\" 2>/dev/null || cd /\n"
           "setsid \"$CURRENT\"" +
           args_words(arguments) + " </dev/null >/dev/null 2>&1 &\n"
                                   "exit $status\n";
}

// The old version may lie on another file system than the program, where mv would not be a plain
// rename. It is therefore copied to a temporary name beside the program first and renamed from
// there. The kept copy is deleted after the replacement succeeded, so a failed attempt can be
// repeated.
std::string rollback_script(const fs::path& current, const fs::path& previous, const fs::path& log, int64_t pid,
                            const std::vector<std::string>& arguments, const fs::path& working_dir, int wait_rounds) {
    const std::string open = "cd \"$WORKDIR\" 2>/dev/null || cd /\nsetsid \"$CURRENT\"" + args_words(arguments) +
                             " </dev/null >/dev/null 2>&1 &\n";
    return script_head(current, log, pid, working_dir) + "PREVIOUS=" + shell_quote(previous.string()) + "\n" +
           "TMP=\"$(dirname \"$CURRENT\")/.$(basename \"$CURRENT\").rollback\"\n" +
           wait_loop("    log \"等待超时，放弃回退\"\n    exit 1\n", wait_rounds) +
           "rm -f \"$TMP\"\n"
           "if cp -p \"$PREVIOUS\" \"$TMP\" && mv -f \"$TMP\" \"$CURRENT\"; then\n"
           "  rm -f \"$PREVIOUS\"\n"
           "  log \"回退完成，重新启动旧版本\"\n" +
           open +
           "  exit 0\n"
           "fi\n"
           "rm -f \"$TMP\"\n"
           "log \"复制旧版本失败，保留当前版本\"\n" +
           open + "exit 1\n";
}

// Starts the script and does not wait for it. An empty result means it was started, not that it
// succeeded. The new session detaches it from this program's session and terminal, as it must
// outlive this process.
std::string spawn_detached_script(const fs::path& script) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closes the descriptors inherited from this process; otherwise the script, and the program it
    // starts, would keep its open files and sockets alive.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string s = script.string();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(s.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    return rc == 0 ? std::string() : std::string(std::strerror(rc));
}

// Decides whether the program may replace itself: it must lie below the home directory, and both
// the file and its directory must belong to the effective user. The directory has to be writable
// because the replacement is a rename inside it. Links are resolved first, so a link in the home
// directory to a system program does not count.
bool user_owned_install(const fs::path& executable, const fs::path& home) {
    if (executable.empty() || home.empty()) return false;
    std::error_code ec;
    const fs::path exe = fs::weakly_canonical(executable, ec);
    const fs::path h = fs::weakly_canonical(home, ec);
    if (ec) return false;
    const std::string e = exe.string(), hs = h.string();
    // The slash check keeps a mere name prefix out: with home /home/li, /home/lin/app matches the
    // first 8 characters, but the next one is "n". The length check asks for at least one
    // character after the slash.
    if (e.size() <= hs.size() + 1 || e.compare(0, hs.size(), hs) != 0 || e[hs.size()] != '/') return false;
    struct stat st{};
    if (::stat(exe.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    struct stat dir{};
    if (::stat(exe.parent_path().c_str(), &dir) != 0 || dir.st_uid != ::geteuid()) return false;
    return ::access(exe.parent_path().c_str(), W_OK) == 0;
}

// The cheap size check comes first, so a truncated file is refused without hashing it. The
// expected hash is lowered before the comparison, so upper-case digits in it are accepted. `error`
// must not be null.
bool Updater::verified_package(const Package& p, const fs::path& file, std::string* error) const {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || static_cast<int64_t>(size) != p.size) {
        *error = "安装包大小不符";
        return false;
    }
    std::string want = p.sha256;
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (file_sha256_hex(file) != want) {
        *error = "安装包 SHA-256 校验失败";
        return false;
    }
    return true;
}

void Updater::install(UpdateReply reply) { queue_->post([this, reply] { install_on_queue(reply); }); }

// Runs on the queue from start to end: find the pending package, get a verified file, try it, keep
// the current program, stage the new one, start the script and quit. Each way out answers the page
// once. Up to the script's start the installed program has not been touched, so a refusal leaves
// it working.
void Updater::install_on_queue(UpdateReply reply) {
    auto answer = [&](bool ok, const char* code, const std::string& message) {
        reply_main(reply, {{"ok", ok}, {"code", code}, {"message", message}});
    };
    Package p;
    const bool pending = pending_package(p) && p.build > shell_build();
    if (!pending) return answer(false, "NO_PENDING_UPDATE", "没有待安装的版本");
    if (!user_owned_install(config_.executable, config_.home)) return answer(false, "UNAVAILABLE", kSystemInstalled);

    // The verified package, else a download now (the user asked: consent, one try).
    std::string state, file;
    {
        // Copies are taken so that the lock is not held during the file checks and the download
        // below.
        std::lock_guard<std::mutex> lock(mutex_);
        state = prefetch_state_;
        file = prefetch_file_;
    }
    std::error_code ec;
    if (state != "done" || file.empty() || !fs::is_regular_file(file, ec)) {
        if (download_active()) {
            ++prefetch_retry_token_;
            cancel_active_download();
        }
        set_pref("MirvelPrefetchNoticeAcked", true);
        fs::create_directories(updates_dir(), ec);
        const fs::path final_path = updates_dir() / package_file_name(p.version, p.build, p.url);
        // The download goes to a .part name and gets its final name after size and hash have
        // matched, so a broken transfer is not mistaken for a finished package.
        const fs::path part = fs::path(final_path.string() + ".part");
        if (p.url.rfind("https://", 0) != 0) return answer(false, "UNAVAILABLE", "安装包地址无效");
        set_prefetch_state("running", "正在下载安装包");
        const auto cancel = new_download_flag();
        // This call blocks the queue, so other queued tasks wait until it ends. Progress goes to
        // the members that status() reads under the same lock, and the registered flag lets the
        // destructor stop the transfer.
        const std::string error = hooks_.download(
            p.url, part, p.size,
            [this](int64_t received, int64_t expected) {
                std::lock_guard<std::mutex> lock(mutex_);
                prefetch_received_ = received;
                if (expected > 0) prefetch_total_ = expected;
            },
            cancel.get());
        std::string reason = error.empty() ? std::string() : "下载失败：" + error;
        // The result is read from `reason`, which stays empty when the package matches.
        if (reason.empty()) verified_package(p, part, &reason);
        if (!reason.empty()) {
            fs::remove(part, ec);
            set_prefetch_state("failed", reason);
            return answer(false, "UNAVAILABLE", reason);
        }
        fs::rename(part, final_path, ec);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            prefs_["MirvelPrefetchFile"] = final_path.string();
            prefs_["MirvelPrefetchBytes"] = p.size;
            prefs_["MirvelPrefetchTotal"] = p.size;
            prefs_["MirvelPrefetchVersion"] = p.version;
            prefetch_file_ = final_path.string();
            prefetch_received_ = prefetch_total_ = p.size;
        }
        set_prefetch_state("done", "下载并校验通过");
        file = final_path.string();
    }
    std::string reason;
    // A prefetched file may have changed on disk since it was downloaded, so it is checked again
    // right before it is run and installed.
    if (!verified_package(p, file, &reason)) return answer(false, "UNAVAILABLE", reason);
    ::chmod(file.c_str(), 0755);
    ProcessOptions po;
    po.time_limit = std::chrono::seconds(10);
    // Trying the file here shows a wrong architecture or a missing library while the old program
    // is still in place. A program that hangs is bounded by the ten-second limit.
    const ProcessResult run = run_process_capture(file, {"--version"}, po);
    // The whole output, trimmed, is the version: "19.0.0" or "9.0.0-beta" is another program.
    if (!run.exited || run.exit_code != 0 || compact_output(run.output, 600) != p.version) {
        log_message(LogLevel::WARN, "更新：新版本程序无法在本机运行：" + package_command_error(run));
        return answer(false, "UNAVAILABLE", "新版本程序无法在本机运行，请手动下载安装");
    }

    const fs::path previous_dir = config_.state_dir / "previous";
    fs::create_directories(previous_dir, ec);
    ::chmod(previous_dir.c_str(), 0700);
    std::string copy_error;
    // Failing to keep the old version does not stop the installation; the rollback is then
    // unavailable.
    if (copy_file_mode(config_.executable, previous_dir / "mirvel-inventory", 0755, &copy_error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        prefs_["MirvelPreviousVersion"] = shell_version();
        prefs_["MirvelPreviousBuild"] = shell_build();
        // rollback() compares this schema with the database's. The validating build, stored next,
        // makes note_launch() and stability_mark() watch the new version, and the zeroed count
        // starts its stable launches afresh.
        prefs_["MirvelPreviousSchema"] = config_.schema_version;
        prefs_["MirvelValidatingBuild"] = p.build;
        prefs_["MirvelStableLaunchCount"] = 0;
        save_prefs_locked();
        log_message(LogLevel::INFO, "更新：已保留当前版本副本用于回退，目标 build " + std::to_string(p.build));
    } else {
        log_message(LogLevel::WARN, "更新：未能保留旧版本副本，回退将不可用：" + copy_error);
    }
    const fs::path target = config_.executable;
    // The staged file lies in the program's own directory so that the script's mv is a rename
    // within one file system: bin/app is staged as bin/.app.new.
    const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".new");
    if (!copy_file_mode(file, staged, 0755, &copy_error)) {
        return answer(false, "UNAVAILABLE", "无法写入新版本程序：" + copy_error);
    }
    const fs::path script = previous_dir / "install.sh";
    const std::string text = install_script(target, staged, previous_dir / "install.log", hooks_.pid,
                                            config_.arguments, config_.working_dir);
    std::string script_error;
    // From here on a failure must also remove the staged file, since no script will pick it up.
    if (!write_file_mode(script, text, 0700, &script_error)) {
        fs::remove(staged, ec);
        return answer(false, "UNAVAILABLE", "无法准备安装脚本：" + script_error);
    }
    if (const std::string e = spawn_detached_script(script); !e.empty()) {
        fs::remove(staged, ec);
        return answer(false, "UNAVAILABLE", "无法启动安装脚本：" + e);
    }
    log_message(LogLevel::INFO, "更新：开始安装版本 " + p.version + "，程序将退出并自动重新打开");
    answer(true, "OPENED", "正在退出并安装新版本，完成后会自动重新打开。");
    // The script waits for this process to end, so quitting is what lets the installation go on.
    // The reply is handed over first so that the page can still get it. Without post_main the quit
    // runs directly on the queue's thread.
    if (hooks_.quit) hooks_.post_main ? hooks_.post_main(hooks_.quit) : hooks_.quit();
}

void Updater::rollback(UpdateReply reply) {
    queue_->post([this, reply] {
        auto answer = [&](bool ok, const char* code, const std::string& message) {
            reply_main(reply, {{"ok", ok}, {"code", code}, {"message", message}});
        };
        // Rolling back is limited to recovery mode, which note_launch() turns on after repeated
        // launches that did not become stable.
        if (!pref_bool("MirvelUpdateRecoveryRequired")) return answer(false, "NOT_RECOVERY", "当前不在恢复模式");
        const fs::path previous_dir = config_.state_dir / "previous";
        const fs::path previous = previous_dir / "mirvel-inventory";
        std::error_code ec;
        // The copy can be gone: stability_mark() deletes it once the new version has proved
        // stable, and a successful rollback script deletes it too.
        if (!fs::is_regular_file(previous, ec)) {
            return answer(false, "NO_PREVIOUS", "没有可回退的旧版本副本，请从官网重新下载上一版本");
        }
        // A database already upgraded by this build cannot be opened by the old one.
        if (!health_base_.empty()) {
            std::string error;
            if (auto health = hooks_.fetch_json(health_base_ + "/api/health", &error)) {
                auto it = health->find("schema_version");
                // With a previous schema of 41, a database at 42 is refused and one at 41 passes.
                // If the server gives no answer or no integer schema, the rollback goes on without
                // this check.
                if (it != health->end() && it->is_number_integer() && it->get<int64_t>() > pref_int("MirvelPreviousSchema")) {
                    return answer(false, "SCHEMA_NEWER",
                                  "数据库已被新版本升级，旧版本无法打开，不能回退；请继续使用当前版本，或先用升级前备份恢复");
                }
            }
        }
        if (!user_owned_install(config_.executable, config_.home)) return answer(false, "FAILED", kSystemInstalled);
        const fs::path script = previous_dir / "rollback.sh";
        std::string error;
        if (!write_file_mode(script,
                             rollback_script(config_.executable, previous, previous_dir / "rollback.log", hooks_.pid,
                                             config_.arguments, config_.working_dir),
                             0700, &error)) {
            return answer(false, "FAILED", error.empty() ? "无法准备回退脚本" : error);
        }
        if (const std::string e = spawn_detached_script(script); !e.empty()) return answer(false, "FAILED", e);
        {
            // Recovery mode is left after the script has started; an earlier failure keeps it, so
            // the user can try again. The old version then starts with no counted attempts and no
            // build under validation.
            std::lock_guard<std::mutex> lock(mutex_);
            prefs_["MirvelUpdateRecoveryRequired"] = false;
            prefs_["MirvelUpdatePaused"] = false;
            prefs_["MirvelLaunchAttempts"] = 0;
            prefs_["MirvelStableLaunchCount"] = 0;
            prefs_.erase("MirvelValidatingBuild");
            save_prefs_locked();
        }
        answer(true, "ROLLING_BACK", "正在退出并回退到上一版本，请稍候…");
        if (hooks_.quit) hooks_.post_main ? hooks_.post_main(hooks_.quit) : hooks_.quit();
    });
}

// ------------------------------------------------------------- messages

const std::vector<std::string>& update_message_names() {
    static const std::vector<std::string> names = {
        "mirvelUpdateCheckNow", "mirvelUpdateStatus",   "mirvelUpdateSkip",           "mirvelUpdateInstall",
        "mirvelUpdateResume",   "mirvelUpdateOptions",  "mirvelUpdateDownload",       "mirvelUpdateCancelPrefetch",
        "mirvelUpdateRollback", "mirvelUpdateOpenBackupFolder"};
    return names;
}

// Maps a page message to an updater call and its answer to a function of the page. A body that is
// not an object is treated as empty, and an unknown name does nothing and gets no answer.
void handle_update_message(Updater& updater, const std::string& name, const json& body,
                           const std::function<void(const std::string&)>& run_script) {
    const json b = body.is_object() ? body : json::object();
    // `run_script` is captured by value because many answers come after this function has
    // returned. The generated script tests window.<fn> before calling it, so a page without that
    // function raises no error.
    auto callback = [run_script](const char* fn) {
        return [run_script, fn](const json& reply) {
            // Bytes that are not valid UTF-8, as a file name or system message may contain, are
            // replaced; the default handler would throw here.
            const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
            run_script(std::string("window.") + fn + " && window." + fn + "(" + text + ");");
        };
    };
    if (name == "mirvelUpdateCheckNow") return updater.check_now(callback("mirvelUpdateCheckDone"));
    // The status is answered at once on the calling thread and does not wait for the queue, so the
    // page can follow a download that is blocking it.
    if (name == "mirvelUpdateStatus") return callback("mirvelUpdateStatusDone")(updater.status());
    if (name == "mirvelUpdateSkip") return updater.skip(b, callback("mirvelUpdateSkipDone"));
    if (name == "mirvelUpdateInstall") return updater.install(callback("mirvelUpdateInstallDone"));
    if (name == "mirvelUpdateResume") return updater.resume(callback("mirvelUpdateResumeDone"));
    if (name == "mirvelUpdateOptions") return updater.set_options(b, callback("mirvelUpdateOptionsDone"));
    if (name == "mirvelUpdateDownload") return updater.download_now(callback("mirvelUpdateDownloadDone"));
    if (name == "mirvelUpdateCancelPrefetch") return updater.cancel_prefetch(callback("mirvelUpdateCancelDone"));
    if (name == "mirvelUpdateRollback") return updater.rollback(callback("mirvelUpdateRollbackDone"));
    if (name == "mirvelUpdateOpenBackupFolder") {
        return updater.open_backup_folder(callback("mirvelUpdateOpenBackupFolderDone"));
    }
}

} // namespace mirvel::desktop
