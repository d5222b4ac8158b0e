/*
 * Feeds small TOML-like texts to the configuration reader and checks either the values it returns
 * or the exact error it raises. Each text goes through a real temporary file, since the reader
 * takes a path and quotes it in its messages. Refusals run as a parameterized table with one named
 * test per row, while accepted input is checked by plain tests. The strict three-part version
 * parser and the program's own version constants are checked at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/config.h"
#include "core/error.h"
#include "core/product_version.h"
#include "support/paths.h"

namespace mirvel {
namespace {

// The stream is a temporary that is destroyed at the end of its statement, so the content is
// flushed and closed before the path reaches the reader. Binary mode keeps \r\n and the byte order
// mark exactly as the test wrote them.
std::filesystem::path write_config(const std::string& content) {
    auto path = test::temp_dir("config") / "config.toml";
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

struct Refusal {
    const char* name;
    std::string content;
    int line;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ConfigRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConfigRefusalTest, RefusesWithPathLineAndReason) {
    const Refusal& c = GetParam();
    auto path = write_config(c.content);
    try {
        load_config_file(path);
        FAIL() << "accepted: " << c.name;
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "INVALID_CONFIG");
        // The whole message is compared, so path, line number, full-width colon and reason must
        // all match; for bad_port it is the path followed by " 第 7 行：" and the range text.
        EXPECT_EQ(std::string(e.what()), path.native() + " 第 " + std::to_string(c.line) + " 行：" + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusalTest,
    ::testing::Values(
        Refusal{"bad_port", "# c\n\n[server]\nlisten = \"a\"\n\n\nport = 70000\n", 7, "server.port 应在 1–65535 之间"},
        Refusal{"port_zero", "[server]\nport = 0\n", 2, "server.port 应在 1–65535 之间"},
        Refusal{"quoted_port", "[server]\nport = \"80\"\n", 2, "不是合法整数：\"80\""},
        Refusal{"port_letters", "[server]\nport = 80x\n", 2, "不是合法整数：80x"},
        Refusal{"port_overflow", "[server]\nport = 99999999999999999999\n", 2,
                "不是合法整数：99999999999999999999"},
        Refusal{"port_sign_only", "[server]\nport = -\n", 2, "不是合法整数：-"},
        Refusal{"port_empty", "[server]\nport =\n", 2, "缺少数值"},
        Refusal{"level_warning", "[log]\nlevel = \"warning\"\n", 2, "log.level 只能是 debug / info / warn / error"},
        Refusal{"capital_section", "[Server]\n", 1, "未知配置段：[Server]"},
        Refusal{"text_after_bracket", "[server] x\n", 1, "段名缺少右方括号"},
        Refusal{"unknown_section", "[database]\n", 1, "未知配置段：[database]"},
        Refusal{"unknown_key", "[server]\nhost = \"x\"\n", 2, "未知配置项：server.host"},
        Refusal{"bad_escape", "[server]\nlisten = \"a\\xb\"\n", 2, "不支持的转义：\\x"},
        Refusal{"bad_escape_utf8", "[server]\nlisten = \"a\\中\"\n", 2, "不支持的转义：\\中"},
        Refusal{"dangling_escape", "[server]\nlisten = \"ab\\\"\n", 2, "字符串以未完成的转义结尾"},
        Refusal{"unquoted_text", "[server]\nlisten = 0.0.0.0\n", 2, "字符串需要用双引号包裹"},
        Refusal{"single_quote", "[server]\nlisten = \"\n", 2, "字符串需要用双引号包裹"},
        Refusal{"repeat_in_second_section", "[server]\nport = 1\n[log]\nlevel = \"info\"\n[server]\nport = 2\n", 6,
                "重复的配置项：server.port"},
        Refusal{"empty_data_dir", "[storage]\ndata_dir = \"\"\n", 2, "storage.data_dir 不能为空"},
        Refusal{"empty_listen", "[server]\nlisten = \"\"\n", 2, "server.listen 不能为空"},
        Refusal{"empty_log_dir", "[log]\ndir = \"\"\n", 2, "log.dir 不能为空"},
        Refusal{"key_before_section", "port = 80\n", 1,
                "配置项必须写在 [server]、[storage]、[log]、[sales]、[update] 段内"},
        Refusal{"no_equals_before_section", "hello\n", 1, "配置行缺少 ="},
        Refusal{"bom", "\xEF\xBB\xBF[server]\n", 1, "配置行缺少 ="},
        Refusal{"bom_key", "\xEF\xBB\xBFport = 1\n", 1,
                "配置项必须写在 [server]、[storage]、[log]、[sales]、[update] 段内"},
        Refusal{"credit_mode", "[sales]\ncredit_limit_mode = \"block\"\n", 2,
                "sales.credit_limit_mode 只能是 warn / reject"},
        Refusal{"url_capital_scheme", "[update]\nmanifest_url = \"HTTPS://x\"\n", 2,
                "update.manifest_url 必须以 https:// 开头"},
        Refusal{"url_empty", "[update]\nmanifest_url = \"\"\n", 2, "update.manifest_url 不能为空"},
        Refusal{"manifest_file_empty", "[update]\nmanifest_file = \"\"\n", 2, "update.manifest_file 不能为空"},
        Refusal{"channel", "[update]\nchannel = \"nightly\"\n", 2, "update.channel 只能是 stable / beta"},
        Refusal{"min_version", "[update]\nmin_supported_version = \"1.2\"\n", 2,
                "update.min_supported_version 必须形如 1.2.3"},
        Refusal{"rollout", "[update]\nrollout_percent = 101\n", 2, "update.rollout_percent 应在 1–100 之间"},
        Refusal{"bool_caps", "[update]\nauto_check = True\n", 2, "布尔值只能是 true 或 false：True"},
        Refusal{"bool_quoted", "[update]\nprefetch = \"true\"\n", 2, "布尔值只能是 true 或 false：\"true\""}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The fields are tested for presence, not value, so a switch wrongly set to false would fail here
// too. The last text covers blanks or a tab before the end of a line or a comment, and a \r\n
// ending.
TEST(ConfigTest, EmptyAndCommentOnlyFilesSetNothing) {
    for (std::string content : {"", "\n\n", "# only a comment\n   \n\t# another\r\n"}) {
        ConfigValues v = load_config_file(write_config(content));
        EXPECT_FALSE(v.listen || v.port || v.data_dir || v.backup_dir || v.log_level || v.log_dir ||
                     v.credit_limit_mode || v.manifest_file || v.manifest_url || v.channel ||
                     v.min_supported_version || v.rollout_percent || v.public_key_file || v.verifier_python ||
                     v.verifier_script || v.auto_check || v.prefetch);
    }
}

TEST(ConfigTest, ReadsEveryKeyWithItsType) {
    // The text deliberately mixes \r\n with \n, pads a section name with blanks and ends without a
    // newline, so the last key also proves that an unterminated line is read.
    ConfigValues v = load_config_file(write_config(
        "[server]\r\n"
        "listen = \"127.0.0.1#x\"  # the # inside quotes stays\r\n"
        "port = +8081 # trailing comment\r\n"
        "[ storage ]\n"
        "data_dir = \"/srv/a=b\"\n"
        "backup_dir = \"\"\n"
        "[log]\n"
        "level = \"WARN\"\n"
        "dir = \"logs\\tx\"\n"
        "[sales]\n"
        "credit_limit_mode = \"Reject\"\n"
        "[update]\n"
        "manifest_file = \"m.json\"\n"
        "manifest_url = \"https://example.invalid/m\"\n"
        "channel = \"BETA\"\n"
        "min_supported_version = \"01.002.3\"\n"
        "rollout_percent = 100\n"
        "public_key_file = \"\"\n"
        "verifier_python = \"py\\\\3\"\n"
        "verifier_script = \"say \\\"hi\\\"\\n\"\n"
        "auto_check = false\n"
        "prefetch = true"));
    EXPECT_EQ(*v.listen, "127.0.0.1#x");
    // A leading plus sign is accepted and the trailing comment is cut before the number is parsed.
    EXPECT_EQ(*v.port, 8081);
    EXPECT_EQ(*v.data_dir, "/srv/a=b");
    // An empty backup_dir is a valid value that counts as set, unlike data_dir, which the refusal
    // table rejects when empty.
    EXPECT_EQ(*v.backup_dir, "");
    // Level, credit mode and channel match without regard to case and are stored in lower case, so
    // code that reads them can compare with one spelling.
    EXPECT_EQ(*v.log_level, "warn");
    EXPECT_EQ(*v.log_dir, "logs\tx");
    EXPECT_EQ(*v.credit_limit_mode, "reject");
    EXPECT_EQ(*v.manifest_file, "m.json");
    EXPECT_EQ(*v.manifest_url, "https://example.invalid/m");
    EXPECT_EQ(*v.channel, "beta");
    // The version is validated but kept as written, with its leading zeros; turning it into
    // numbers is left to parse_product_version.
    EXPECT_EQ(*v.min_supported_version, "01.002.3");
    EXPECT_EQ(*v.rollout_percent, 100);
    EXPECT_EQ(*v.public_key_file, "");
    // After C++ unescaping the file holds two backslashes, which the reader reduces to one.
    EXPECT_EQ(*v.verifier_python, "py\\3");
    EXPECT_EQ(*v.verifier_script, "say \"hi\"\n");
    EXPECT_FALSE(*v.auto_check);
    EXPECT_TRUE(*v.prefetch);
}

// Only a repeated key is refused. A section may be reopened, even after an empty one, and its keys
// add to those read before.
TEST(ConfigTest, RepeatedSectionWithNewKeysIsAllowed) {
    ConfigValues v = load_config_file(write_config("[server]\nport = 1\n[log]\n[server]\nlisten = \"h\"\n"));
    EXPECT_EQ(*v.port, 1);
    EXPECT_EQ(*v.listen, "h");
}

// An unreadable file has its own code, and the message ends in the system's error text instead of
// a line number.
TEST(ConfigTest, MissingFileIsNotFound) {
    auto path = test::temp_dir("config") / "absent.toml";
    try {
        load_config_file(path);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "NOT_FOUND");
        EXPECT_EQ(std::string(e.what()), "无法读取配置文件：" + path.native() + "：" + std::strerror(ENOENT));
    }
    // A directory is no readable file either.
    EXPECT_THROW(load_config_file(test::temp_dir("config")), AppError);
}

// The three numbers are compared only when ok is true; refused rows leave them at zero as filler.
struct VersionCase {
    const char* text;
    bool ok;
    int major, minor, patch;
};

TEST(ProductVersionTest, StrictThreeParts) {
    // The major part may reach 100000 but not 100001, and 99999999999, too large for a 32-bit int,
    // is refused rather than wrapped. Signs, outer blanks, empty parts and a fourth part all fail.
    const VersionCase cases[] = {
        {"1.0.2", true, 1, 0, 2},      {"100000.0.0", true, 100000, 0, 0}, {"01.002.3", true, 1, 2, 3},
        {"100001.0.0", false, 0, 0, 0}, {"1.2", false, 0, 0, 0},           {"1..3", false, 0, 0, 0},
        {".1.2", false, 0, 0, 0},       {"1.2.", false, 0, 0, 0},          {"1.2.3.4", false, 0, 0, 0},
        {" 1.2.3", false, 0, 0, 0},     {"1.2.3 ", false, 0, 0, 0},        {"+1.2.3", false, 0, 0, 0},
        {"", false, 0, 0, 0},           {"1.2.x", false, 0, 0, 0},         {"99999999999.0.0", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The sevens are a marker that no row parses to. For "1.2.x" the first two parts are good,
        // so a parser that stored them as it went would leave 1 in major and fail the check below.
        ProductVersion v{7, 7, 7};
        EXPECT_EQ(parse_product_version(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
        } else {
            EXPECT_EQ(v.major, 7) << c.text;  // left unchanged
        }
    }
    // These literals repeat the program's own constants, so a version change has to update them as
    // well.
    EXPECT_STREQ(current_product_version(), "1.0.2");
    EXPECT_EQ(current_build_number(), 202611190001LL);
    EXPECT_EQ(current_api_version(), 1);
}

} // namespace
} // namespace mirvel
