/*
 * Turns the page's export message into a file name and bytes, and puts finished files in place
 * under the name the user chose. Data goes into a hidden sibling first, is synced and closed, and
 * is then renamed over the target. PDFs written by the print system enter at the last step,
 * through move_into_place. Failures come back as text, and the temporary file is removed on the
 * way.
 */
#include "desktop/export_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "backup/durable_file.h"
#include "core/ids.h"
#include "update/signature.h"

namespace mirvel::desktop {

namespace {

bool strict_base64(const std::string& text, std::string& out) {
    // The alphabet is checked before decoding, so a space or line break refuses the whole text.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return false;
    }
    return decode_base64(text, out);
}

std::string system_reason(const std::string& what, int err) {
    return what + "（" + std::strerror(err) + "）";
}

} // namespace

// "a/b.csv" gives "b.csv", while "a/" ends in an empty component and gives the fallback.
std::string proposed_file_name(const std::string& name, const std::string& fallback) {
    const size_t slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return fallback;
    return last;
}

ExportPayload read_export_body(const nlohmann::json& body) {
    ExportPayload p;
    p.file_name = "report.csv";
    if (!body.is_object()) return p;
    if (auto it = body.find("filename"); it != body.end() && it->is_string()) {
        p.file_name = proposed_file_name(it->get<std::string>(), "report.csv");
    }
    if (auto it = body.find("content"); it != body.end() && it->is_string()) p.bytes = it->get<std::string>();
    if (auto it = body.find("contentBase64"); it != body.end() && it->is_string()) {
        std::string decoded;
        // Bytes already taken from "content" are replaced only when decoding succeeds.
        if (strict_base64(it->get<std::string>(), decoded)) p.bytes = std::move(decoded);
    }
    return p;
}

std::filesystem::path sibling_temp_path(const std::filesystem::path& target) {
    // Staying in the target's folder keeps the rename within one file system. "/d/a.csv" becomes
    // "/d/.a.csv.part-" plus random hex.
    return target.parent_path() / ("." + target.filename().native() + ".part-" + random_hex(4));
}

std::string write_file_replacing(const std::filesystem::path& target, const std::string& bytes) {
    const std::filesystem::path temp = sibling_temp_path(target);
    // O_EXCL refuses an existing name instead of truncating another file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return system_reason("无法在 " + target.parent_path().native() + " 中创建文件", errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as an I/O error rather than
            // retried forever.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            return system_reason("写入 " + target.filename().native() + " 失败", err);
        }
        done += static_cast<size_t>(n);
    }
    // Each errno is saved at once because the next call may overwrite it. The descriptor is closed
    // even after a failed sync, and the sync's error is the one reported.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced || closed) {
        const int err = synced ? synced : closed;
        ::unlink(temp.c_str());
        return system_reason("写入 " + target.filename().native() + " 失败", err);
    }
    return move_into_place(temp, target);
}

std::string move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return system_reason("无法保存为 " + target.native(), err);
    }
    // The rename is an entry in the directory, which needs its own sync to survive a power loss.
    sync_directory(target.parent_path());
    return {};
}

} // namespace mirvel::desktop
