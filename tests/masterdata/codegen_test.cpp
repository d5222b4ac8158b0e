// tools/codegen: the committed src/gen matches the schema, and --check notices
// every kind of drift.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;

struct CodegenRun {
    int status = -1;
    std::string output;
};

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

CodegenRun codegen(const std::string& args) {
    const std::string command =
        "python3 " + quoted(source_dir() / "tools" / "codegen") + " " + args + " 2>&1";
    CodegenRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Codegen, CommittedOutputIsUpToDate) {
    const CodegenRun run = codegen("--check");
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(Codegen, CheckReportsMissingChangedAndStaleFiles) {
    const fs::path root = temp_dir("codegen");
    fs::create_directories(root / "schema");
    fs::copy_file(source_dir() / "schema" / "masterdata.json", root / "schema" / "masterdata.json");
    const std::string at = "--root " + quoted(root);

    CodegenRun run = codegen("--check " + at);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("would change src/gen/item.h"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(root / "src" / "gen"));  // --check writes nothing

    run = codegen(at);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(codegen("--check " + at).status, 0);
    // The output depends on the schema only: same bytes as the committed files.
    for (const char* name : {"item.h", "item.cpp", "customer_routes.cpp", "fund_account.cpp", "routes.h"}) {
        EXPECT_EQ(read_file(root / "src" / "gen" / name), read_file(source_dir() / "src" / "gen" / name)) << name;
    }
    EXPECT_EQ(read_file(root / "src" / "gen" / "unit.h").rfind("// generated — do not edit", 0), 0u);

    std::ofstream(root / "src" / "gen" / "unit.cpp", std::ios::app) << "// hand edit\n";
    std::ofstream(root / "src" / "gen" / "leftover.cpp") << "int x;\n";
    // Every file of web/gen is embedded, so a stray page script counts too.
    ASSERT_TRUE(fs::exists(root / "web" / "gen" / "pages.json"));
    std::ofstream(root / "web" / "gen" / "old_page.js") << "// gone\n";
    run = codegen("--check " + at);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("would change src/gen/unit.cpp"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("would remove src/gen/leftover.cpp"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("would remove web/gen/old_page.js"), std::string::npos) << run.output;

    EXPECT_EQ(codegen(at).status, 0);
    EXPECT_FALSE(fs::exists(root / "src" / "gen" / "leftover.cpp"));
    EXPECT_FALSE(fs::exists(root / "web" / "gen" / "old_page.js"));
    EXPECT_TRUE(fs::exists(root / "web" / "gen" / "customer_page.js"));
    EXPECT_EQ(codegen("--check " + at).status, 0);
}

TEST(Codegen, RefusesABrokenSchema) {
    const fs::path root = temp_dir("codegen-bad");
    fs::create_directories(root / "schema");
    std::ofstream(root / "schema" / "masterdata.json")
        << R"({"families":[{"key":"item","type":"Item","table":"item; DROP","api":"/api/items",)"
        << R"("permissions":{"read":"a","write":"b"},"fields":[]}]})";
    const CodegenRun run = codegen("--root " + quoted(root));
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("table must be a plain name"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(root / "src" / "gen"));
}

} // namespace
} // namespace mirvel::test
