/*
 * Reads a sectioned key = value file into a ConfigValues whose members stay unset for keys the
 * file does not mention. load_config_file cuts the content into lines, drops comments, follows the
 * current section and looks up "section.key" in a static table. The setter found there parses,
 * checks and stores the value. The first violation throws INVALID_CONFIG with path and line
 * number, so a caller never gets a half-filled record; a file that cannot be read throws
 * NOT_FOUND.
 */
#include "core/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "core/product_version.h"

namespace mirvel {

namespace {

// Does not depend on the locale, and takes bytes above 0x7F, which std::isspace must not be given
// as negative chars.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result points into the same characters, so the caller's buffer must outlive it. As '\r'
// counts as space, files with CRLF line ends parse too.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Bytes outside A to Z are left alone, so UTF-8 text stays intact.
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

[[noreturn]] void fail(const std::filesystem::path& path, int line, const std::string& message) {
    throw AppError("INVALID_CONFIG", path.native() + " 第 " + std::to_string(line) + " 行：" + message);
}

// The whole UTF-8 sequence starting at text[i], so a message never holds half
// a character.
std::string utf8_char_at(std::string_view text, size_t i) {
    // Char may be signed; without the cast a lead byte such as 0xE4 would be negative and fail
    // every comparison below. As it is, 0xE4 gives a length of 3.
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // A sequence cut off by the end of the text is returned as far as it goes.
    if (i + len > text.size()) len = text.size() - i;
    return std::string(text.substr(i, len));
}

// Drops a # comment that lies outside any double-quoted string.
std::string_view cut_comment(std::string_view raw) {
    // For `dir = "a#b" # note` the first # lies inside the string and is kept, and the result ends
    // before the second one.
    bool in_string = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character never closes the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '#') {
            return raw.substr(0, i);
        }
    }
    return raw;
}

std::string parse_string(std::string_view value, const std::filesystem::path& path, int line) {
    // The size check matters for a lone quote, which is front and back at once.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        fail(path, line, "字符串需要用双引号包裹");
    }
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Reached by `"abc\"`: the last quote was taken as the closing one, which leaves the
        // backslash with nothing to escape.
        if (i + 1 >= inner.size()) fail(path, line, "字符串以未完成的转义结尾");
        char e = inner[++i];
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        default: fail(path, line, "不支持的转义：\\" + utf8_char_at(inner, i));
        }
    }
    return out;
}

int64_t parse_int(std::string_view value, const std::filesystem::path& path, int line) {
    if (value.empty()) fail(path, line, "缺少数值");
    size_t i = 0;
    bool negative = false;
    if (value[0] == '+' || value[0] == '-') {
        negative = value[0] == '-';
        i = 1;
    }
    // A sign without digits is refused here; the loop below would run zero times and answer 0.
    if (i >= value.size()) fail(path, line, "不是合法整数：" + std::string(value));
    // Accumulate as a negative number so INT64_MIN is representable.
    int64_t acc = 0;
    const int64_t min = std::numeric_limits<int64_t>::min();
    for (; i < value.size(); ++i) {
        char c = value[i];
        if (c < '0' || c > '9') fail(path, line, "不是合法整数：" + std::string(value));
        int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. Division rounds towards zero,
        // so the bound is exact: with acc at -922337203685477580 the digit 8 gives the bound
        // -922337203685477580 and passes, reaching INT64_MIN, while 9 gives -922337203685477579
        // and fails.
        if (acc < (min + digit) / 10) fail(path, line, "不是合法整数：" + std::string(value));
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign arrives here as INT64_MIN, which has no
        // positive counterpart.
        if (acc == min) fail(path, line, "不是合法整数：" + std::string(value));
        acc = -acc;
    }
    return acc;
}

// Only the bare lower-case words count; `True` and `"true"` in quotes are refused. No return
// follows the last call because fail() is declared noreturn.
bool parse_bool(std::string_view value, const std::filesystem::path& path, int line) {
    if (value == "true") return true;
    if (value == "false") return false;
    fail(path, line, "布尔值只能是 true 或 false：" + std::string(value));
}

// A section new to key_table() must be added here too, or its header is refused before its keys
// are looked up.
bool is_known_section(std::string_view name) {
    return name == "server" || name == "storage" || name == "log" || name == "sales" || name == "update";
}

using Setter = std::function<void(ConfigValues&, std::string_view value, const std::filesystem::path&, int)>;

// With a null `empty_message` an empty string is accepted and stored, which stays distinguishable
// from a key that is absent.
Setter text_key(std::optional<std::string> ConfigValues::*member, const char* empty_message) {
    return [member, empty_message](ConfigValues& cv, std::string_view value, const std::filesystem::path& p,
                                   int line) {
        std::string s = parse_string(value, p, line);
        if (empty_message && s.empty()) fail(p, line, empty_message);
        cv.*member = std::move(s);
    };
}

Setter choice_key(std::optional<std::string> ConfigValues::*member, std::initializer_list<const char*> allowed,
                  const char* message) {
    // Copied because the array behind the initializer_list is gone once the table is built, while
    // the lambda lives on in it.
    std::vector<std::string> options(allowed.begin(), allowed.end());
    return [member, options, message](ConfigValues& cv, std::string_view value, const std::filesystem::path& p,
                                      int line) {
        // Case is ignored and the lower-case form is what gets stored: "WARN" becomes "warn".
        std::string s = lower_ascii(parse_string(value, p, line));
        for (const auto& o : options) {
            if (s == o) {
                cv.*member = std::move(s);
                return;
            }
        }
        fail(p, line, message);
    };
}

// Both bounds are inclusive. They must lie within int32_t, since the value is narrowed after the
// range check alone.
Setter int_key(std::optional<int32_t> ConfigValues::*member, int64_t lo, int64_t hi, const char* message) {
    return [=](ConfigValues& cv, std::string_view value, const std::filesystem::path& p, int line) {
        int64_t n = parse_int(value, p, line);
        if (n < lo || n > hi) fail(p, line, message);
        cv.*member = static_cast<int32_t>(n);
    };
}

Setter bool_key(std::optional<bool> ConfigValues::*member) {
    return [member](ConfigValues& cv, std::string_view value, const std::filesystem::path& p, int line) {
        cv.*member = parse_bool(value, p, line);
    };
}

// Built on first use and not changed afterwards, so the pointers find_setter returns stay valid.
const std::vector<std::pair<std::string, Setter>>& key_table() {
    static const std::vector<std::pair<std::string, Setter>> kKeys = {
        {"server.listen", text_key(&ConfigValues::listen, "server.listen 不能为空")},
        {"server.port", int_key(&ConfigValues::port, 1, 65535, "server.port 应在 1–65535 之间")},
        {"storage.data_dir", text_key(&ConfigValues::data_dir, "storage.data_dir 不能为空")},
        {"storage.backup_dir", text_key(&ConfigValues::backup_dir, nullptr)},
        {"log.level", choice_key(&ConfigValues::log_level, {"debug", "info", "warn", "error"},
                                 "log.level 只能是 debug / info / warn / error")},
        {"log.dir", text_key(&ConfigValues::log_dir, "log.dir 不能为空")},
        {"sales.credit_limit_mode", choice_key(&ConfigValues::credit_limit_mode, {"warn", "reject"},
                                               "sales.credit_limit_mode 只能是 warn / reject")},
        {"update.manifest_file", text_key(&ConfigValues::manifest_file, "update.manifest_file 不能为空")},
        {"update.manifest_url",
         [](ConfigValues& cv, std::string_view value, const std::filesystem::path& p, int line) {
             std::string s = parse_string(value, p, line);
             if (s.empty()) fail(p, line, "update.manifest_url 不能为空");
             if (s.rfind("https://", 0) != 0) fail(p, line, "update.manifest_url 必须以 https:// 开头");
             cv.manifest_url = std::move(s);
         }},
        {"update.channel",
         choice_key(&ConfigValues::channel, {"stable", "beta"}, "update.channel 只能是 stable / beta")},
        {"update.min_supported_version",
         [](ConfigValues& cv, std::string_view value, const std::filesystem::path& p, int line) {
             std::string s = parse_string(value, p, line);
             ProductVersion v;
             // Parsed only to check the form; the text is stored as written.
             if (!parse_product_version(s, v)) fail(p, line, "update.min_supported_version 必须形如 1.2.3");
             cv.min_supported_version = std::move(s);
         }},
        {"update.rollout_percent",
         int_key(&ConfigValues::rollout_percent, 1, 100, "update.rollout_percent 应在 1–100 之间")},
        {"update.public_key_file", text_key(&ConfigValues::public_key_file, nullptr)},
        {"update.verifier_python", text_key(&ConfigValues::verifier_python, nullptr)},
        {"update.verifier_script", text_key(&ConfigValues::verifier_script, nullptr)},
        {"update.auto_check", bool_key(&ConfigValues::auto_check)},
        {"update.prefetch", bool_key(&ConfigValues::prefetch)},
    };
    return kKeys;
}

const Setter* find_setter(const std::string& full_key) {
    for (const auto& [key, setter] : key_table()) {
        if (key == full_key) return &setter;
    }
    return nullptr;
}

} // namespace

ConfigValues load_config_file(const std::filesystem::path& path) {
    const auto unreadable = [&](int err) {
        return AppError("NOT_FOUND", "无法读取配置文件：" + path.native() + "：" + std::strerror(err));
    };
    std::error_code ec;
    // Opening a directory as a stream can succeed and fail only on reading, so it is ruled out
    // first.
    if (std::filesystem::is_directory(path, ec)) throw unreadable(EISDIR);
    // Cleared so that an older error is not reported; when the stream sets none, ENOENT stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw unreadable(errno != 0 ? errno : ENOENT);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw unreadable(errno != 0 ? errno : EIO);
    const std::string content = buffer.str();

    ConfigValues values;
    std::string section;
    std::set<std::string> seen;
    int line_no = 0;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        // A last line without a line feed ends at the end of the content.
        if (end == std::string::npos) end = content.size();
        std::string_view raw(content.data() + pos, end - pos);
        pos = end + 1;
        ++line_no;

        std::string_view line = trim(cut_comment(raw));
        if (line.empty()) continue;

        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 2) fail(path, line_no, "段名缺少右方括号");
            std::string_view name = trim(line.substr(1, line.size() - 2));
            if (!is_known_section(name)) fail(path, line_no, "未知配置段：[" + std::string(name) + "]");
            // Holds until the next header. The same section may be opened again later.
            section = std::string(name);
            continue;
        }

        // Only the first = separates, so a URL value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) fail(path, line_no, "配置行缺少 =");
        if (section.empty()) {
            fail(path, line_no, "配置项必须写在 [server]、[storage]、[log]、[sales]、[update] 段内");
        }
        std::string key(trim(line.substr(0, eq)));
        std::string_view value = trim(line.substr(eq + 1));
        std::string full_key = section + "." + key;
        // The section is part of the name, so a key repeated under a second header of the same
        // section is caught as well.
        if (!seen.insert(full_key).second) fail(path, line_no, "重复的配置项：" + full_key);
        const Setter* setter = find_setter(full_key);
        if (!setter) fail(path, line_no, "未知配置项：" + full_key);
        (*setter)(values, value, path, line_no);
    }
    return values;
}

} // namespace mirvel
