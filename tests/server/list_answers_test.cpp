// The item, receivable, settlement and stock-balance lists give the same
// bytes whether they are answered whole or row by row from a snapshot: the
// expected answers in tests/fixtures/lists were recorded from the server as
// it was when it built each list whole in memory. Small lists (small.tsv:
// path, data-scope header, body) are compared byte for byte; lists of a few
// MiB (large.tsv: path, data-scope header, length, SHA-256) by length and
// digest, and those arrive chunked.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/list_fixture.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;

std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
    std::ifstream in(test::source_dir() / "tests" / "fixtures" / "lists" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        if (!line.empty() && line.back() == '\t') fields.emplace_back();
        rows.push_back(std::move(fields));
    }
    return rows;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

void expect_list_headers(const HttpResult& r, const std::string& scope) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Mirvel-Data-Scope"), scope);
    EXPECT_FALSE(r.has_header("Content-Encoding"));
}

TEST(ListAnswers, SmallListsKeepTheirBytesAndLength) {
    TestServer ts;
    test::load_list_rows(ts.db(), 1);
    ApiClient admin = test::admin_client(ts);
    const auto cases = read_tsv("small.tsv");
    ASSERT_GE(cases.size(), 15u);
    for (const auto& c : cases) {
        ASSERT_EQ(c.size(), 3u);
        SCOPED_TRACE(c[0]);
        const HttpResult r = admin.get(c[0]);
        expect_list_headers(r, c[1]);
        EXPECT_EQ(r.body, c[2]);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c[2].size()));
    }
}

TEST(ListAnswers, LargeListsKeepTheirBytes) {
    TestServer ts;
    test::load_list_rows(ts.db(), 1500);
    ApiClient admin = test::admin_client(ts);
    const auto cases = read_tsv("large.tsv");
    ASSERT_GE(cases.size(), 5u);
    for (const auto& c : cases) {
        ASSERT_EQ(c.size(), 4u);
        SCOPED_TRACE(c[0]);
        const HttpResult r = admin.get(c[0]);
        expect_list_headers(r, c[1]);
        EXPECT_EQ(std::to_string(r.body.size()), c[2]);
        EXPECT_EQ(sha256_hex(r.body), c[3]);
        // Past a large answer's size the list streams; below it, it keeps
        // its length.
        const bool large = r.body.size() > 1024 * 1024;
        EXPECT_EQ(r.header("Transfer-Encoding"), large ? "chunked" : "");
        EXPECT_EQ(r.has_header("Content-Length"), !large);
    }
}

} // namespace
} // namespace mirvel
