// A start that fails because of a file of the data directory says which
// file and why, in the system's words, so the owner knows what to mend.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/db.h"
#include "core/migrations.h"
#include "process.h"
#include "support/paths.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

struct StartFailureCase {
    const char* name;
    const char* file;  // of the data directory ("" for the directory itself)
    // Makes the file unusable; the data directory holds a migrated database.
    std::function<void(const fs::path& file)> spoil;
    // The start error after "启动失败: ", with @ for the file's path.
    std::string message;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

void make_directory(const fs::path& file) {
    fs::remove(file);
    fs::create_directory(file);
}

std::string reason(int err) { return std::strerror(err); }

const StartFailureCase kCases[] = {
    {"DatabaseIsADirectory", "app.db", make_directory, "打开数据库失败: 无法打开 @：" + reason(EISDIR)},
    {"WalIsADirectory", "app.db-wal", make_directory, "打开数据库失败: 无法打开 @：" + reason(EISDIR)},
    {"ShmIsADirectory", "app.db-shm", make_directory, "打开数据库失败: 无法打开 @：" + reason(EISDIR)},
    {"DatabaseIsNoDatabase", "app.db",
     [](const fs::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
     },
     "打开数据库失败: @：file is not a database"},
    {"InstanceLockIsADirectory", "app.lock", make_directory, "无法打开单实例锁文件：@：" + reason(EISDIR)},
    {"DatabaseLockIsADirectory", "database.lock", make_directory, "无法锁定数据库锁文件：@：" + reason(EISDIR)},
    {"ConfigIsADirectory", "config.toml", make_directory, "无法读取配置文件：@：" + reason(EISDIR)},
    {"DataDirectoryIsAFile", "",
     [](const fs::path& dir) {
         fs::remove_all(dir);
         std::ofstream(dir) << "x";
     },
     "无法创建数据目录：@：" + reason(ENOTDIR)},
};

class StartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailure, NamesTheFileAndTheReason) {
    const StartFailureCase& c = GetParam();
    const fs::path home = test::temp_dir("start-failure");
    const fs::path data = home / "data";
    {
        Db db(data / "app.db", 1);
        migrate(db);
    }
    fs::remove(data / "app.db-wal");
    fs::remove(data / "app.db-shm");
    const fs::path file = c.file[0] == '\0' ? data : data / c.file;
    c.spoil(file);

    const ProcessResult r = test::run_binary(
        {"--server", "--port", std::to_string(test::free_port()), "--data", data.string()}, test::clean_env(home));
    std::string expected = c.message;
    expected.replace(expected.find('@'), 1, file.string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("启动失败: " + expected + "\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailure, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mirvel
