/*
 * Turns an HTTP answer into text that does not change between runs and sets it against a stored
 * file. answer_text builds the text, GoldenFolder::check takes it case by case and notes the file
 * name in seen_, and finish compares the folder's listing with those names. finish therefore has
 * to follow the last check, or files of cases still to come would count as stale. The recording
 * switch is read once, when the folder object is built.
 */
#include "golden/golden_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/zip_reader.h"
#include "support/paths.h"

namespace mirvel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordVariable = "MIRVEL_GOLDEN_RECORD";

// Exactly "1" switches recording on; unset, empty, "0" or "true" all leave the run comparing.
bool recording() {
    const char* v = std::getenv(kRecordVariable);
    return v && std::string(v) == "1";
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char gives for bytes above 127,
    // hence the unsigned char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// What the answer says about itself; connection and framing headers are the
// transport's, not the answer's.
bool kept_header(const std::string& name) {
    // Expects a name already in lower case. rfind with position 0 can match only at the start, so
    // "x-total" is kept and "max-age" is not.
    return name == "content-type" || name == "content-disposition" || name == "cache-control" ||
           name.rfind("x-", 0) == 0;
}

fs::path golden_dir(const std::string& group) { return source_dir() / "tests" / "golden" / "answers" / group; }

// Beside the test program, where a failing run leaves what it got.
fs::path actual_dir(const std::string& group) {
    // The link names the running program, so the folder does not depend on the working directory.
    // It needs a Linux /proc.
    return fs::read_symlink("/proc/self/exe").parent_path() / "golden-actual" / group;
}

std::string read_file(const fs::path& path) {
    // Binary mode keeps line ends as they are for the byte comparison. A file that cannot be
    // opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string line_at(const std::string& text, size_t start) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The cut counts bytes, so it may fall inside a multi-byte character; this text goes only into
    // a failure message.
    if (line.size() > 160) line = line.substr(0, 160) + "...";
    return line;
}

// "line L, byte B" of the first difference, with both texts around it.
std::string first_difference(const std::string& want, const std::string& got) {
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    const size_t line_start = at == 0 ? 0 : want.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    const size_t line_no = static_cast<size_t>(std::count(want.begin(), want.begin() + line_start, '\n')) + 1;
    // Some context before the difference, never before the line.
    const size_t from = std::max(line_start, at >= 40 ? at - 40 : 0);
    std::ostringstream out;
    out << "first difference at line " << line_no << ", byte " << (at - line_start + 1) << " of the line\n"
        << "  golden: " << line_at(want, from) << (at >= want.size() ? " (ends here)" : "") << "\n"
        << "  now:    " << line_at(got, from) << (at >= got.size() ? " (ends here)" : "");
    return out.str();
}

} // namespace

std::string answer_text(const std::string& request, const HttpResult& r) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : r.headers) {
        if (kept_header(lower(name))) headers.emplace_back(lower(name), value);
    }
    // Sorting by name, then value, keeps the order in which the server sent its headers out of the
    // text.
    std::sort(headers.begin(), headers.end());
    std::string out = request + "\nstatus: " + std::to_string(r.status) + "\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
    out += "\n";
    if (r.header("Content-Type").find("spreadsheetml") == std::string::npos) return out + r.body;
    // Compressed bytes depend on the zlib at hand; the parts do not.
    try {
        const ZipArchive zip(r.body);
        for (const ZipEntry& e : zip.entries()) out += "=== " + e.name + "\n" + zip.extract(e) + "\n";
    } catch (const std::exception& e) {
        // A broken archive becomes part of the text, so the case shows up as a difference and the
        // later cases still run. Parts read before the error stay in front of this note.
        out += "(not a readable archive: " + std::string(e.what()) + ")\n";
    }
    return out;
}

GoldenFolder::GoldenFolder(std::string group, std::string test_name)
    : group_(std::move(group)), test_name_(std::move(test_name)), record_(recording()) {
    // Clears what an earlier run left, so the folder shows this run's results. The error_code
    // overload reports a failed removal there and does not throw.
    std::error_code ec;
    fs::remove_all(actual_dir(group_), ec);
}

void GoldenFolder::check(const std::string& name, const std::string& text) {
    const std::string file = name + ".txt";
    // Noted before any return, so a missing or differing file is not also reported as stale. Names
    // must be unique within a group: two equal ones would share one file.
    seen_.insert(file);
    const fs::path golden = golden_dir(group_) / file;
    if (record_) {
        write_file(golden, text);
        return;
    }
    const fs::path actual = actual_dir(group_) / file;
    if (!fs::exists(golden)) {
        write_file(actual, text);
        ++differing_;
        // ADD_FAILURE does not stop the test, so one run reports the remaining cases too.
        ADD_FAILURE() << "no golden answer " << golden.string() << " for the case " << name
                      << "\n  the answer now is in " << actual.string();
        return;
    }
    const std::string want = read_file(golden);
    if (want == text) return;
    write_file(actual, text);
    ++differing_;
    ADD_FAILURE() << "golden answer differs: " << golden.string() << "\n"
                  << first_difference(want, text) << "\n  the answer now is in " << actual.string()
                  << "\n  diff -u " << golden.string() << " " << actual.string();
}

void GoldenFolder::finish() {
    const fs::path dir = golden_dir(group_);
    std::vector<fs::path> stale;
    if (fs::exists(dir)) {
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            // Paths are gathered first and removed later, because deleting during the iteration
            // leaves it unspecified what the iterator still returns.
            if (!seen_.count(e.path().filename().string())) stale.push_back(e.path());
        }
    }
    // Directory order is unspecified; sorting gives the failures a fixed order.
    std::sort(stale.begin(), stale.end());
    for (const fs::path& path : stale) {
        if (record_) {
            fs::remove(path);
        } else {
            // Stale files count as well, so they alone are enough to bring up the re-record
            // command below.
            ++differing_;
            ADD_FAILURE() << "golden answer without a case: " << path.string();
        }
    }
    if (record_) {
        std::cout << "recorded " << seen_.size() << " golden answers in " << dir.string() << "\n";
        return;
    }
    if (differing_ > 0) {
        ADD_FAILURE() << differing_ << " golden answer(s) of " << group_
                      << " differ. When the change is meant, re-record them and commit the files:\n  "
                      << kRecordVariable << "=1 " << fs::read_symlink("/proc/self/exe").string()
                      << " --gtest_filter=" << test_name_ << "\n  git add " << dir.string();
    }
}

} // namespace mirvel::test
