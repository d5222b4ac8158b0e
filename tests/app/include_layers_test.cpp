// The folders of src/ include one way, as the README's layout section says:
// core <- http <- gen <- masterdata <- partners / documents <- reports /
// printing / importexport / backup / update <- server <- desktop <- app.
// Read from the sources themselves: every `#include "folder/..."` line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/paths.h"

namespace {

namespace fs = std::filesystem;

// A folder may include its own level and those below it.
const std::map<std::string, int> kLevels = {
    {"core", 0},    {"http", 1},         {"gen", 2},    {"masterdata", 3}, {"partners", 4},
    {"documents", 4}, {"reports", 5},    {"printing", 5}, {"importexport", 5}, {"backup", 5},
    {"update", 5},  {"server", 6},       {"desktop", 7}, {"app", 8},
};

struct Include {
    std::string file;    // relative to src/
    std::string from;    // the file's top folder
    std::string to;      // the included file's top folder
    std::string target;  // as written
};

std::vector<Include> src_includes() {
    const fs::path src = mirvel::test::source_dir() / "src";
    const std::regex line_re(R"re(^\s*#\s*include\s*"([a-z_]+)/([^"]+)")re");
    std::vector<Include> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        const std::string from = rel.substr(0, rel.find('/'));
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, line_re)) continue;
            if (!fs::is_directory(src / m[1].str())) continue;  // <sys/...> style paths of libraries
            out.push_back({rel, from, m[1].str(), m[1].str() + "/" + m[2].str()});
        }
    }
    return out;
}

TEST(IncludeLayers, EveryFolderOfSrcHasALevel) {
    for (const auto& entry : fs::directory_iterator(mirvel::test::source_dir() / "src")) {
        if (!entry.is_directory()) continue;
        EXPECT_TRUE(kLevels.count(entry.path().filename().string()))
            << "src/" << entry.path().filename().string() << " is missing from the layout";
    }
}

TEST(IncludeLayers, NoFileOutsideAppIncludesApp) {
    const std::vector<Include> includes = src_includes();
    ASSERT_FALSE(includes.empty());
    for (const Include& inc : includes) {
        if (inc.from == "app" || inc.to != "app") continue;
        ADD_FAILURE() << inc.file << " includes " << inc.target;
    }
}

TEST(IncludeLayers, FoldersIncludeOnlyTheirLevelOrBelow) {
    for (const Include& inc : src_includes()) {
        if (inc.from == inc.to) continue;
        const auto from = kLevels.find(inc.from);
        const auto to = kLevels.find(inc.to);
        if (from == kLevels.end() || to == kLevels.end()) continue;  // reported above
        EXPECT_LE(to->second, from->second) << inc.file << " includes " << inc.target << " from a higher folder";
    }
}

TEST(IncludeLayers, NoCycleBetweenFolders) {
    std::map<std::string, std::map<std::string, std::string>> edges;  // from -> to -> one file that does it
    for (const Include& inc : src_includes()) {
        if (inc.from == inc.to) continue;
        edges[inc.from].emplace(inc.to, inc.file + " -> " + inc.target);
    }
    // Depth-first search; a folder met again on the current path closes a cycle.
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& folder) {
        state[folder] = 1;
        path.push_back(folder);
        for (const auto& [to, example] : edges[folder]) {
            if (state[to] == 1) {
                std::string cycle;
                for (auto it = std::find(path.begin(), path.end(), to); it != path.end(); ++it) cycle += *it + " -> ";
                ADD_FAILURE() << "cycle " << cycle << to << " (" << example << ")";
            } else if (state[to] == 0) {
                visit(to);
            }
        }
        path.pop_back();
        state[folder] = 2;
    };
    for (const auto& [folder, level] : kLevels) {
        if (state[folder] == 0) visit(folder);
    }
}

} // namespace
