/*
 * Drives the process-wide logger against a temporary folder and reads the files back from disk.
 * Each test calls init_logging with its own options, and the fixture shuts the logger down
 * afterwards so that no state reaches the next test. The tests cover the line format, level
 * filtering, size-based rotation and the fallback to stderr when no log file is in use.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/log.h"
#include "support/paths.h"

namespace mirvel {
namespace {

// The tests call this while the logger is still running, so they rely on each line having reached
// the file by the time log_message returns.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const std::filesystem::path& p, size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

class LogTest : public ::testing::Test {
protected:
    // Also runs after the test that has already shut down, so a second call has to be harmless.
    void TearDown() override { shutdown_logging(); }
    std::filesystem::path dir = test::temp_dir("log");
    std::filesystem::path app_log() const { return dir / "app.log"; }
};

TEST_F(LogTest, LineFormatAndStartLine) {
    // The threshold is ERROR, yet the start line tagged INFO is expected in the file: it is
    // written whatever the level.
    init_logging(LogOptions{dir, LogLevel::ERROR, 5242880, 3});
    log_message(LogLevel::ERROR, "出错了 x");
    const std::string text = read_file(app_log());
    const std::regex start(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] \[tid:\d{1,5}\] 日志初始化 level=ERROR dir=)" +
                           dir.native() + "\n");
    EXPECT_TRUE(std::regex_search(text, start)) << text;
    // The leading newline and the end anchor make the message a whole line and the last one in the
    // file.
    const std::regex line(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[ERROR\] \[tid:\d{1,5}\] 出错了 x\n$)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(LogTest, BelowLevelWritesNothing) {
    init_logging(LogOptions{dir, LogLevel::INFO, 5242880, 3});
    const auto before = read_file(app_log());
    log_message(LogLevel::DEBUG, "hidden");
    EXPECT_EQ(read_file(app_log()), before);
    log_message(LogLevel::WARN, "shown");
    EXPECT_NE(read_file(app_log()).find("[WARN]"), std::string::npos);
}

// The boundary: rotation happens only when size + line length exceeds the
// limit, and never for an empty file.
TEST_F(LogTest, RotatesOnlyPastTheLimit) {
    init_logging(LogOptions{dir, LogLevel::INFO, 500, 3});  // floors to 1024
    const std::string msg(40, 'm');
    // Drops the start line, so the next message has to create the file anew and its size is the
    // length of exactly one line.
    std::filesystem::remove(app_log());
    log_message(LogLevel::INFO, msg);
    // Holds for the later messages too, since the text and thread are the same and the timestamp
    // has a fixed width.
    const size_t line_len = std::filesystem::file_size(app_log());

    // Filler plus one line comes to exactly 1024 bytes, which still fits. With a 100-byte line
    // that is 924 + 100.
    write_bytes(app_log(), 1024 - line_len);
    log_message(LogLevel::INFO, msg);
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log.1"));
    EXPECT_EQ(std::filesystem::file_size(app_log()), 1024u);

    // One more byte of filler makes 1025, so the old content moves whole to app.log.1 and the new
    // line starts an empty file.
    write_bytes(app_log(), 1024 - line_len + 1);
    log_message(LogLevel::INFO, msg);
    ASSERT_TRUE(std::filesystem::exists(dir / "app.log.1"));
    EXPECT_EQ(std::filesystem::file_size(dir / "app.log.1"), 1024 - line_len + 1);
    EXPECT_EQ(std::filesystem::file_size(app_log()), line_len);

    // An empty file takes a line longer than the limit without rotating.
    std::filesystem::remove(dir / "app.log.1");
    write_bytes(app_log(), 0);
    log_message(LogLevel::INFO, std::string(3000, 'L'));
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log.1"));
}

TEST_F(LogTest, KeepsMaxFilesOldFiles) {
    init_logging(LogOptions{dir, LogLevel::INFO, 1024, 3});
    // Each line is over 700 bytes, so no two fit into 1024 and m2 to m5 each rotate. That leaves
    // m5 in app.log, m4, m3 and m2 in .1 to .3, and drops m1.
    for (int i = 1; i <= 5; ++i) log_message(LogLevel::INFO, "m" + std::to_string(i) + std::string(700, '.'));
    EXPECT_NE(read_file(app_log()).find("m5"), std::string::npos);
    EXPECT_NE(read_file(dir / "app.log.1").find("m4"), std::string::npos);
    EXPECT_NE(read_file(dir / "app.log.2").find("m3"), std::string::npos);
    EXPECT_NE(read_file(dir / "app.log.3").find("m2"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log.4"));
    for (const char* f : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) {
        EXPECT_EQ(read_file(dir / f).find("m1"), std::string::npos) << f;
    }
}

TEST_F(LogTest, MaxFilesFloorsToOne) {
    // A limit of 0 and a count of -2 are raised to usable minimums, so one old file is still kept.
    init_logging(LogOptions{dir, LogLevel::INFO, 0, -2});
    for (int i = 1; i <= 4; ++i) log_message(LogLevel::INFO, "m" + std::to_string(i) + std::string(700, '.'));
    EXPECT_TRUE(std::filesystem::exists(dir / "app.log.1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log.2"));
}

TEST_F(LogTest, UnusableDirectoryFallsBackToStderr) {
    // A regular file in the place of the parent folder makes creating "logs" fail for every user.
    // Logging must then go on without throwing.
    auto file = dir / "plain-file";
    std::ofstream(file) << "x";
    ::testing::internal::CaptureStderr();
    init_logging(LogOptions{file / "logs", LogLevel::INFO, 5242880, 3});
    log_message(LogLevel::WARN, "to stderr");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("日志初始化 level=INFO dir=stderr"), std::string::npos) << err;
    EXPECT_NE(err.find("[WARN]"), std::string::npos);
}

TEST_F(LogTest, ShutdownWritesClosingLineThenUsesStderr) {
    init_logging(LogOptions{dir, LogLevel::INFO, 5242880, 3});
    shutdown_logging();
    EXPECT_NE(read_file(app_log()).find("日志关闭"), std::string::npos);
    // Taken after the closing line was written, so an unchanged size proves that the later message
    // went to stderr alone.
    const auto size = std::filesystem::file_size(app_log());
    ::testing::internal::CaptureStderr();
    log_message(LogLevel::INFO, "after");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("after"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(app_log()), size);
}

TEST(LogLevelTest, NamesAndParsing) {
    // A value outside the enum is named INFO instead of failing.
    EXPECT_EQ(log_level_name(static_cast<LogLevel>(7)), "INFO");
    EXPECT_EQ(log_level_name(LogLevel::WARN), "WARN");
    // Parsing ignores case and takes "warning" as well as "warn"; unknown or empty text returns
    // the fallback passed in, here ERROR.
    const std::pair<const char*, LogLevel> cases[] = {
        {"debug", LogLevel::DEBUG}, {"INFO", LogLevel::INFO},   {"Warning", LogLevel::WARN},
        {"warn", LogLevel::WARN},   {"ERROR", LogLevel::ERROR}, {"verbose", LogLevel::ERROR},
        {"", LogLevel::ERROR},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_log_level(text, LogLevel::ERROR), want) << text;
}

} // namespace
} // namespace mirvel
