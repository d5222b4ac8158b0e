/*
 * Puts a new build in the place of the running executable, through a shell script that outlives
 * the server. The payload is first copied beside the executable and test-run, and the resulting
 * path is what the scheduling step expects as its new executable. That step builds the whole
 * script as text, writes it to the update folder and launches it detached. From then on only the
 * script acts: it waits for the server's pid to go, swaps the files, and restores the old build if
 * the new one does not report its version. C++ failures come back as a code and message in the
 * result, script failures only in the log.
 */
#include "update/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/ids.h"
#include "core/log.h"
#include "update/process_runner.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Copies with O_EXCL into a new file of `mode`, synced before it is closed.
bool copy_synced(const fs::path& from, const fs::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        // close() may overwrite errno, and prepare_replacement puts its text into the message.
        const int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write() may take less than asked: if 40000 of 65536 bytes go out, the next round sends
        // the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    const int err = errno;
    ::close(in);
    // The mode given to open() is cut by the umask; under 077 a 0755 file would come out as 0700.
    // fchmod sets the exact bits.
    if (ok && ::fchmod(out, mode) != 0) ok = false;
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(to.c_str());
        errno = err ? err : EIO;
    }
    return ok;
}

// Removes an earlier script first, since O_EXCL refuses an existing name; a shell still reading
// the old one keeps its own inode. A short write counts as a failure and deletes the file, so a
// truncated script is never left to run.
bool write_script(const fs::path& path, const std::string& text) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

} // namespace

// Inside single quotes the shell expands nothing, so only the quote itself needs care: close,
// escaped quote, reopen. it's becomes 'it'\''s', and an empty value becomes '', still one
// argument.
std::string shell_quote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string health_url_for(const std::string& listen, int port) {
    std::string host = listen;
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + "/api/health";
}

std::string update_replace_script(const UpdateApplyOptions& o, const fs::path& new_executable) {
    if (o.executable.empty() || new_executable.empty()) return {};
    // The script must not get pid 0: kill -0 0 addresses the script's own process group and would
    // succeed on every try, until the exit wait ran out.
    const int64_t pid = o.pid >= 1 ? o.pid : static_cast<int64_t>(::getpid());
    const fs::path cwd = o.working_directory.empty() ? o.executable.parent_path() : o.working_directory;
    const fs::path log = o.log_path.empty() ? cwd / "update-apply.log" : o.log_path;
    for (const std::string& a : o.arguments) {
        if (has_line_break(a)) return {};
    }
    for (const std::string& v : {o.executable.string(), cwd.string(), log.string(), new_executable.string(),
                                 o.health_url, o.old_version, o.new_version}) {
        if (has_line_break(v)) return {};
    }
    std::string args;
    // Each argument is quoted on its own and placed directly in the exec line, so "a b" stays one
    // argument; a plain shell variable holding them all would be split at spaces.
    for (const std::string& a : o.arguments) args += " " + shell_quote(a);

    std::string s;
    const auto line = [&s](const std::string& text) { s += text + "\n"; };
    line("#!/bin/sh");
    line("# Written by the server's updater: swaps the executable once the server has");
    line("# stopped, restarts it and rolls back when the new release does not come up.");
    line("PID=" + std::to_string(pid));
    line("EXE=" + shell_quote(o.executable.string()));
    line("OLD=\"$EXE.old\"");
    line("NEW=" + shell_quote(new_executable.string()));
    line("LOG=" + shell_quote(log.string()));
    line("CWD=" + shell_quote(cwd.string()));
    line("HEALTH=" + shell_quote(o.health_url));
    line("OLD_VERSION=" + shell_quote(o.old_version));
    line("NEW_VERSION=" + shell_quote(o.new_version));
    line("EXIT_WAIT=" + std::to_string(o.exit_wait_seconds));
    line("HEALTH_WAIT=" + std::to_string(o.health_wait_seconds));
    line("CHILD=");
    line("log() { printf '%s %s\\n' \"$(date '+%Y-%m-%d %H:%M:%S')\" \"$1\" >> \"$LOG\"; }");
    line("# A process that ended but was not reaped yet counts as ended.");
    line("alive() {");
    line("  kill -0 \"$1\" 2>/dev/null || return 1");
    // The started server is the script's own child and stays a zombie until it is reaped. kill -0
    // still succeeds on a zombie, so without this test watch could miss an early exit.
    line("  if [ -r \"/proc/$1/status\" ] && grep -q '^State:[[:space:]]*Z' \"/proc/$1/status\"; then return 1; fi");
    line("  return 0");
    line("}");
    line("healthy() {");
    line("  BODY=$(curl --noproxy '*' -s -f --max-time 5 \"$HEALTH\" 2>/dev/null) || return 1");
    // The body must hold the exact text "version":"<v>", with no space after the colon. Checking
    // the version, not just the status, keeps a server of another version on that port from
    // passing. The quotes around $1 stop its characters from acting as wildcards.
    line("  case \"$BODY\" in *\"\\\"version\\\":\\\"$1\\\"\"*) return 0 ;; esac");
    line("  return 1");
    line("}");
    line("start() {");
    // exec makes the server take over the subshell's pid, so $! names the server itself and the
    // signals in stop_child reach it.
    line("  ( cd \"$CWD\" 2>/dev/null || cd \"$(dirname \"$EXE\")\"; exec nohup \"$EXE\"" + args +
         " >> \"$LOG\" 2>&1 ) &");
    line("  CHILD=$!");
    line("}");
    line("# 0: healthy with version $1; 1: the process ended; 2: the wait ran out.");
    line("watch() {");
    line("  T=0");
    // T counts rounds, not clock time: each lasts one second plus the request, which may take up
    // to five. With the default 600, the wait can run from ten minutes to about an hour.
    line("  while [ \"$T\" -lt \"$HEALTH_WAIT\" ]; do");
    line("    if healthy \"$1\"; then return 0; fi");
    line("    if ! alive \"$CHILD\"; then return 1; fi");
    line("    sleep 1");
    line("    T=$((T + 1))");
    line("  done");
    // One more look after the last sleep, for a server that came up during it.
    line("  if healthy \"$1\"; then return 0; fi");
    line("  return 2");
    line("}");
    line("stop_child() {");
    line("  kill -TERM \"$CHILD\" 2>/dev/null");
    line("  T=0");
    line("  while alive \"$CHILD\" && [ \"$T\" -lt 10 ]; do sleep 1; T=$((T + 1)); done");
    line("  kill -KILL \"$CHILD\" 2>/dev/null");
    line("  wait \"$CHILD\" 2>/dev/null");
    line("}");
    // Starts whatever $EXE names, so the old build must be there before the call. Both branches
    // exit with 1, because the update failed even if the old build runs again; the callers rely on
    // it not returning.
    line("restart_old() {");
    line("  start");
    line("  if watch \"$OLD_VERSION\"; then");
    line("    log \"[更新] 旧版本 $OLD_VERSION 已重新启动\"");
    line("    exit 1");
    line("  fi");
    line("  stop_child");
    line("  log \"[更新] 旧版本未能启动：数据库可能已被新版本升级，请用升级前的 pre-v 备份恢复\"");
    line("  exit 1");
    line("}");
    line("log \"[更新] 等待旧进程 $PID 退出\"");
    line("T=0");
    line("while alive \"$PID\"; do");
    line("  T=$((T + 1))");
    // The old server is still running here, so nothing is restarted. T is raised before the test,
    // so a limit of 120 means 119 sleeps.
    line("  if [ \"$T\" -ge \"$EXIT_WAIT\" ]; then");
    line("    rm -f \"$NEW\"");
    line("    log \"[更新] 替换超时：旧进程未退出，未做任何改动\"");
    line("    exit 1");
    line("  fi");
    line("  sleep 1");
    line("done");
    // The link is a second name for the old file, so $EXE stays valid until the rename below
    // replaces it in one step. If the link fails there would be no way back, so the swap is given
    // up while $EXE is still the old build.
    line("if ! ln -f \"$EXE\" \"$OLD\" 2>>\"$LOG\"; then");
    line("  rm -f \"$NEW\"");
    line("  log \"[更新] 无法保留旧版本，已放弃替换\"");
    line("  restart_old");
    line("fi");
    line("if ! mv -f \"$NEW\" \"$EXE\" 2>>\"$LOG\"; then");
    line("  rm -f \"$NEW\" \"$OLD\"");
    line("  log \"[更新] 无法替换程序，已放弃替换\"");
    line("  restart_old");
    line("fi");
    line("log \"[更新] 已替换程序，启动新版本 $NEW_VERSION\"");
    line("start");
    line("watch \"$NEW_VERSION\"");
    // $? must be saved at once, as the next command overwrites it.
    line("RESULT=$?");
    line("if [ \"$RESULT\" -eq 0 ]; then");
    // From here no rollback is possible, so the old file goes only after the health check has
    // passed.
    line("  rm -f \"$OLD\"");
    line("  log \"[更新] 新版本 $NEW_VERSION 已启动并通过健康检查\"");
    line("  exit 0");
    line("fi");
    line("if [ \"$RESULT\" -eq 1 ]; then");
    line("  log \"[更新] 新版本启动后退出，回滚到旧版本\"");
    line("else");
    line("  log \"[更新] 新版本 $HEALTH_WAIT 秒内未通过健康检查，回滚到旧版本\"");
    line("fi");
    // The new server has to be gone before the old one starts, or both could compete for the port
    // and the data.
    line("stop_child");
    line("if ! mv -f \"$OLD\" \"$EXE\" 2>>\"$LOG\"; then");
    line("  log \"[更新] 无法恢复旧版本：$OLD\"");
    line("  exit 1");
    line("fi");
    line("log \"[更新] 已恢复旧版本 $OLD_VERSION\"");
    line("restart_old");
    return s;
}

UpdatePackageResult prepare_replacement(const fs::path& payload, const fs::path& executable,
                                        const std::string& version) {
    UpdatePackageResult r;
    r.mode = "replace";
    // The copy shares the executable's folder because a rename is atomic only within one file
    // system. The random part avoids a leftover copy, which O_EXCL would refuse.
    const fs::path copy =
        executable.parent_path() / ("." + executable.filename().string() + ".update-" + random_hex(6));
    r.file = copy;
    if (!copy_synced(payload, copy, 0755)) {
        r.code = "UPDATE_APPLY_FAILED";
        r.message = "无法在程序目录写入新版本：" + std::string(std::strerror(errno));
        log_message(LogLevel::WARN, "更新准备失败：" + r.message);
        return r;
    }
    ProcessOptions options;
    // Bounds a program that ignores --version and starts to serve instead.
    options.time_limit = std::chrono::seconds(10);
    const ProcessResult run = run_process_capture(copy.string(), {"--version"}, options);
    const std::string printed = trim(run.output);
    // timed_out is tested apart from the exit code, since a program may catch SIGTERM and still
    // exit with 0. The output includes standard error and must equal the version after trimming:
    // "2.1.0\n" passes, "server 2.1.0" does not.
    if (!run.exited || run.timed_out || run.exit_code != 0 || printed != version) {
        ::unlink(copy.c_str());
        r.code = "UPDATE_PACKAGE_INVALID";
        r.message = "安装包不是可运行的 " + version + "：--version 输出 " +
                    (printed.empty() ? std::string("（无）") : compact_output(printed, 200));
        log_message(LogLevel::WARN, "更新准备失败：" + r.message);
        return r;
    }
    struct stat st {};
    r.size = ::stat(copy.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    r.ok = true;
    return r;
}

UpdatePackageResult schedule_update_replace(const fs::path& new_executable, const UpdateApplyOptions& options,
                                            const fs::path& dir) {
    UpdatePackageResult r;
    r.mode = "replace";
    r.file = new_executable;
    UpdateApplyOptions o = options;
    // Set here because the script builder would otherwise fall back to the working directory.
    if (o.log_path.empty()) o.log_path = dir / "update-apply.log";
    const std::string script = update_replace_script(o, new_executable);
    if (script.empty()) {
        r.code = "UPDATE_APPLY_UNSUPPORTED";
        r.message = "无法生成替换脚本：程序路径或启动参数包含不支持的字符";
        log_message(LogLevel::WARN, "更新替换脚本生成失败：" + r.message);
        return r;
    }
    if (!make_private_dirs(dir.parent_path(), dir)) {
        r.code = "UPDATE_APPLY_FAILED";
        r.message = "无法创建替换目录：" + std::string(std::strerror(errno));
        return r;
    }
    const fs::path script_path = dir / "apply-update.sh";
    if (!write_script(script_path, script)) {
        r.code = "UPDATE_APPLY_FAILED";
        r.message = "无法写入替换脚本：" + script_path.string();
        return r;
    }
    // setsid -f: a session of its own, so neither the server's end nor its
    // service manager's signals to the process group reach the script.
    ProcessOptions launch;
    launch.end_group = false;
    const ProcessResult run = run_process_capture(
        "/bin/sh", {"-c", "setsid -f /bin/sh " + shell_quote(script_path.string()) + " </dev/null >/dev/null 2>&1"},
        launch);
    // The outer shell ends once setsid has forked, so exit code 0 says the script was launched,
    // not that the swap worked. Output goes to /dev/null, so a failure is reported by its code,
    // such as 127 when setsid is not found.
    if (!run.started || !run.exited || run.exit_code != 0) {
        r.code = "UPDATE_APPLY_FAILED";
        r.message = "无法启动替换脚本：" + package_command_error(run);
        log_message(LogLevel::WARN, "更新替换脚本启动失败：" + r.message);
        return r;
    }
    // The script is now waiting for the pid to end; if the server does not exit within the exit
    // wait, the script drops the copy and changes nothing.
    r.ok = true;
    r.message = "已准备替换：服务将退出，随后自动替换程序并重启";
    log_message(LogLevel::INFO, "更新：替换脚本已启动 " + script_path.string());
    return r;
}

} // namespace mirvel
