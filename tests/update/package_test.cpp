// Package names, downloads against the local HTTPS server, and staging.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/paths.h"
#include "support/web_server.h"
#include "update/package.h"
#include "update/process_runner.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The expected names follow one pattern: version, build, then the last segment of the URL path,
// joined by dashes. The query and fragment are cut first, so app.zip?token=1#frag gives app.zip.
// An empty segment or a bare .. falls back to update-package. Replacement works per byte: two
// three-byte characters and a space before .bin become seven underscores. Percent escapes are not
// decoded, so %2F turns into _2F and can't introduce a slash.
TEST(PackageName, Table) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h/dl/mirvel-inventory.bin", "1.0.3-202611190002-mirvel-inventory.bin"},
        {"https://h/dl/app.zip?token=1#frag", "1.0.3-202611190002-app.zip"},
        {"https://h/dl/", "1.0.3-202611190002-update-package"},
        {"https://h/dl/..", "1.0.3-202611190002-update-package"},
        {"https://h/dl/新 版.bin", "1.0.3-202611190002-_______.bin"},
        {"https://h/dl/a%2F..%2Fb", "1.0.3-202611190002-a_2F.._2Fb"},
    };
    for (const auto& c : cases) {
        UpdateManifest m;
        m.version = "1.0.3";
        m.build = 202611190002LL;
        m.url = c.url;
        EXPECT_EQ(update_package_path("/data/updates", m), fs::path("/data/updates") / c.name) << c.url;
    }
}

// Fixture for downloads. The manifest is signed over a local payload.bin while the server's copy
// can be swapped separately, which is how the tests make served bytes and signed description
// disagree.
class PackageTest : public ::testing::Test {
protected:
    // The updates folder is deliberately not created here, so a download has to cope with a
    // missing folder. The payload is 20000 + 3 = 20003 bytes, a number that appears again in the
    // expected size message below.
    void SetUp() override {
        clear_verifier_cache();
        web_.trust();
        dir_ = test::temp_dir("package");
        updates_ = dir_ / "updates";
        payload_ = std::string(20000, 'p') + "end";
        test::write_file(dir_ / "payload.bin", payload_);
        web_.put("/pkg/mirvel-inventory.bin", payload_);
    }

    // A signed manifest for `url` describing payload.bin.
    UpdateManifest manifest(const std::string& url) {
        // Size and digest come from the local payload.bin, not from whatever the server holds at
        // that moment, so a test may change the route before or after this call without changing
        // the manifest.
        json m = test::base_manifest();
        m["url"] = url;
        test::write_signed(dir_ / "manifest.json", m, test::test_keys(), dir_ / "payload.bin");
        UpdateManifest out;
        ManifestError error;
        // The struct is parsed back from the signed file, so it agrees with what the settings
        // point at. EXPECT is used because a gtest ASSERT can't appear in a function that returns
        // a value.
        EXPECT_TRUE(parse_manifest(json::parse(test::read_file(dir_ / "manifest.json")), out, error)) << error.message;
        return out;
    }

    UpdateSettings settings() { return test::file_settings(dir_ / "manifest.json"); }

    // With the error_code overload a missing folder yields an empty range instead of throwing, so
    // "no folder" and "empty folder" both give an empty list. Names are sorted because directory
    // order is unspecified. Subfolders are listed by name but not entered.
    std::vector<std::string> files_in_updates() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(updates_, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::LocalWebServer web_;
    fs::path dir_, updates_;
    std::string payload_;
};

// Packages of earlier versions are removed by a successful download, while the manifest subfolder
// next to them has to survive. The null last argument means the call has no cancel flag to watch.
TEST_F(PackageTest, GoodDownloadIsTheOnlyPackageLeft) {
    const UpdateManifest m = manifest(web_.url("/pkg/mirvel-inventory.bin"));
    fs::create_directories(updates_ / "manifest" / "stable");
    test::write_file(updates_ / "1.0.1-1-old.bin", "old");
    test::write_file(updates_ / "manifest" / "stable" / "manifest.json", "{}");
    const UpdatePackageResult r = download_update_package(settings(), (dir_ / "manifest.json").string(), m, updates_, nullptr);
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.file, updates_ / "1.0.3-202611190002-mirvel-inventory.bin");
    EXPECT_EQ(r.size, static_cast<int64_t>(payload_.size()));
    EXPECT_EQ(test::read_file(r.file), payload_);
    EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"1.0.3-202611190002-mirvel-inventory.bin", "manifest"}));
    struct stat st {};
    ASSERT_EQ(::stat(r.file.c_str(), &st), 0);
    // The updates folder was already made above under the process umask, so the 0700 check also
    // covers tightening the mode of an existing folder, not just creating one with it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(updates_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each case changes what the one signed URL serves and expects a particular error code. A longer
// body fails as a download error rather than a size mismatch; a shorter one completes and is then
// caught by its size; equal length with other bytes gets as far as the digest.
TEST_F(PackageTest, RefusedDownloadsLeaveNothing) {
    test::LocalWebServer plain(test::LocalWebServer::Scheme::http);
    // The plain HTTP server offers the correct payload, so a followed redirect would pass both
    // size and digest. What has to stop it is the refusal to leave HTTPS, and the zero hit count
    // at the end proves no request arrived.
    plain.put("/pkg/p.bin", payload_);
    const struct {
        const char* name;
        std::function<void()> serve;
        const char* code;
        const char* message_start;
    } cases[] = {
        {"one byte longer", [&] { web_.put("/pkg/mirvel-inventory.bin", payload_ + "x"); }, "UPDATE_DOWNLOAD_FAILED",
         "下载安装包失败："},
        {"same size, other bytes", [&] { web_.put("/pkg/mirvel-inventory.bin", std::string(payload_.size(), 'q')); },
         "UPDATE_SIGNATURE_INVALID", "安装包 SHA-256 与清单不一致"},
        {"one byte shorter", [&] { web_.put("/pkg/mirvel-inventory.bin", payload_.substr(1)); }, "UPDATE_SIZE_MISMATCH",
         "安装包大小与清单不一致：清单 20003 字节，实际 20002 字节"},
        {"redirect to http", [&] { web_.redirect("/pkg/mirvel-inventory.bin", plain.url("/pkg/p.bin")); },
         "UPDATE_DOWNLOAD_FAILED", "下载安装包失败："},
        {"not found", [&] { web_.remove("/pkg/mirvel-inventory.bin"); }, "UPDATE_DOWNLOAD_FAILED", "下载安装包失败："},
    };
    // Signed once, before any case runs. The cases alter the served content alone, and the
    // manifest keeps saying 20003 bytes with the original digest.
    const UpdateManifest m = manifest(web_.url("/pkg/mirvel-inventory.bin"));
    for (const auto& c : cases) {
        c.serve();
        const UpdatePackageResult r =
            download_update_package(settings(), (dir_ / "manifest.json").string(), m, updates_, nullptr);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name << " " << r.message;
        // A match at position 0 tests for a prefix, because the tail of a download error depends
        // on the transfer tool and isn't fixed here.
        EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << c.name << " " << r.message;
        EXPECT_TRUE(files_in_updates().empty()) << c.name;
    }
    EXPECT_EQ(plain.hits("/pkg/p.bin"), 0);
}

TEST_F(PackageTest, CancelMidTransferLeavesNoFile) {
    // At 1000 bytes per 50 ms the 20003 bytes take about a second, so a flag raised after 300 ms
    // falls inside the transfer. Shortening the payload or the pause could let the download finish
    // first.
    web_.put_slow("/pkg/mirvel-inventory.bin", payload_, 1000, std::chrono::milliseconds(50));
    const UpdateManifest m = manifest(web_.url("/pkg/mirvel-inventory.bin"));
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.store(true);
    });
    const UpdatePackageResult r = download_update_package(settings(), (dir_ / "manifest.json").string(), m, updates_, &cancel);
    // The thread refers to the local flag and must be joined before that goes out of scope. The
    // flag then stays raised, which the second half of the test depends on.
    raiser.join();
    EXPECT_EQ(r.code, "UPDATE_DOWNLOAD_CANCELED");
    EXPECT_EQ(r.message, "已取消下载");
    EXPECT_TRUE(files_in_updates().empty());

    // Raised before the call: curl is never started, older packages still go.
    test::write_file(updates_ / "1.0.1-1-old.bin", "old");
    // The first half already reached this route, so the count is taken now and compared for
    // equality instead of being expected to be zero.
    const int hits = web_.hits("/pkg/mirvel-inventory.bin");
    const UpdatePackageResult before = download_update_package(settings(), (dir_ / "manifest.json").string(), m, updates_, &cancel);
    EXPECT_EQ(before.code, "UPDATE_DOWNLOAD_CANCELED");
    EXPECT_EQ(web_.hits("/pkg/mirvel-inventory.bin"), hits);
    EXPECT_TRUE(files_in_updates().empty());
}

// ---- staging -------------------------------------------------------------

class StagingTest : public ::testing::Test {
protected:
    // The updates folder is created here because the tests write packages straight into it without
    // a download. The text of the installed program is a marker: staging must leave it unchanged.
    void SetUp() override {
        clear_verifier_cache();
        dir_ = test::temp_dir("staging");
        updates_ = dir_ / "updates";
        fs::create_directories(updates_);
        exe_ = dir_ / "bin" / "mirvel-inventory";
        test::write_file(exe_, "old program");
    }

    // Signs a manifest for `package` (whose URL file name is irrelevant here).
    UpdateManifest sign_for(const fs::path& package) {
        // The digest is taken from the package as it is on disk now, so the file has to exist
        // before this call, and later edits to it no longer match the manifest.
        test::write_signed(dir_ / "manifest.json", test::base_manifest(), test::test_keys(), package);
        UpdateManifest out;
        ManifestError error;
        EXPECT_TRUE(parse_manifest(json::parse(test::read_file(dir_ / "manifest.json")), out, error));
        return out;
    }

    // Builds a zip from files laid out under a scratch tree (python's zipfile
    // keeps "../" names and links as given).
    fs::path make_zip(const std::string& name, const std::string& python_entries) {
        const fs::path zip = updates_ / name;
        // With python -c, argv[0] is "-c" and the zip path is argv[1]. Every entry snippet has to
        // end in a newline, since z.close() is appended directly after it.
        const std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n" + python_entries + "z.close()\n";
        const ProcessResult r = run_process_capture(test::python(), {"-c", script, zip.string()});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return zip;
    }

    // Signing immediately before staging makes size and digest match, so refusals seen through
    // this helper come from the later steps: package type, extraction or the search for the
    // program.
    UpdatePackageResult stage(const fs::path& package) {
        const UpdateManifest m = sign_for(package);
        return stage_update_package(test::file_settings(dir_ / "manifest.json"), (dir_ / "manifest.json").string(), m,
                                    package, updates_ / "staging-1.0.3-202611190002", exe_);
    }

    fs::path dir_, updates_, exe_;
};

TEST_F(StagingTest, Table) {
    // The upper 16 bits of external_attr hold the Unix mode. Octal 120777 marks a symbolic link
    // with all permission bits, and the entry's content, /bin/sh, is the link target.
    const std::string link_entry =
        "i=zipfile.ZipInfo('mirvel-inventory')\ni.external_attr=(0o120777<<16)\nz.writestr(i,'/bin/sh')\n";
    // The suffix is relative to the updates folder. A .bin is used where it lies, while a zip
    // yields a path inside the staging folder. The extension is matched without regard to case, a
    // program at the top wins over one a level down, and at equal depth a/ wins although b/ was
    // written first.
    const struct {
        const char* name;
        std::function<fs::path()> make;
        const char* code;  // empty: staged
        const char* payload_suffix;
    } cases[] = {
        {".bin", [&] { fs::path p = updates_ / "1.0.3-2-x.bin"; test::write_file(p, "NEW"); return p; }, "", "1.0.3-2-x.bin"},
        {".ZIP depth 1 and 2",
         [&] { return make_zip("1.0.3-2-x.ZIP", "z.writestr('deep/mirvel-inventory','DEEP')\nz.writestr('mirvel-inventory','TOP')\nz.writestr('README','r')\n"); },
         "", "staging-1.0.3-202611190002/mirvel-inventory"},
        {"zip depth 2 only", [&] { return make_zip("1.0.3-2-y.zip", "z.writestr('b/mirvel-inventory','B')\nz.writestr('a/mirvel-inventory','A')\n"); },
         "", "staging-1.0.3-202611190002/a/mirvel-inventory"},
        {"a link named like the executable", [&] { return make_zip("1.0.3-2-l.zip", link_entry); },
         "UPDATE_PACKAGE_PAYLOAD_MISSING", ""},
        {"a ../ entry", [&] { return make_zip("1.0.3-2-d.zip", "z.writestr('../../mirvel-inventory','EVIL')\n"); },
         "*", ""},
        {"only a directory of that name", [&] { return make_zip("1.0.3-2-n.zip", "z.writestr('mirvel-inventory/x','X')\n"); },
         "UPDATE_PACKAGE_PAYLOAD_MISSING", ""},
        {".dmg", [&] { fs::path p = updates_ / "1.0.3-2-x.dmg"; test::write_file(p, "D"); return p; }, "UPDATE_PACKAGE_UNSUPPORTED", ""},
        {"no extension of its own", [&] { fs::path p = updates_ / "1.0.3-202611190002-mirvel-inventory"; test::write_file(p, "N"); return p; },
         "UPDATE_PACKAGE_UNSUPPORTED", ""},
        {"not a zip", [&] { fs::path p = updates_ / "1.0.3-2-bad.zip"; test::write_file(p, "not a zip"); return p; },
         "UPDATE_EXTRACT_FAILED", ""},
    };
    // All cases share one staging folder, so each run has to start from an empty one. If
    // a/mirvel-inventory from the depth 2 case were left behind, the link case after it would find
    // a program instead of reporting none.
    for (const auto& c : cases) {
        const fs::path package = c.make();
        const UpdatePackageResult r = stage(package);
        // The mode is filled in on refusals too, so it can be checked before the outcome is known.
        EXPECT_EQ(r.mode, "replace") << c.name;
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(r.ok) << c.name << ": " << r.code << " " << r.message;
            EXPECT_EQ(r.file, updates_ / c.payload_suffix) << c.name;
        } else if (std::string(c.code) == "*") {
            // Refused one way or another; nothing reached outside the staging folder.
            EXPECT_FALSE(r.ok && r.file.parent_path() != updates_ / "staging-1.0.3-202611190002") << c.name;
        } else {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
        }
        // From the staging folder, ../../mirvel-inventory climbs through updates to the test's
        // root, which is the first path checked; the second covers a climb of one level. An
        // extractor that drops the ../ parts may place the file inside staging, and the "*" case
        // accepts that.
        EXPECT_FALSE(fs::exists(dir_ / "mirvel-inventory")) << c.name;
        EXPECT_FALSE(fs::exists(updates_ / "mirvel-inventory")) << c.name;
        EXPECT_EQ(test::read_file(exe_), "old program") << c.name;
        fs::remove(package);
    }
}

// Clearing old staging folders happens even though the package itself is refused for its type.
// Only a directory goes; a plain file whose name also starts with staging- stays.
TEST_F(StagingTest, MessagesAndOldStagingFolders) {
    const fs::path dmg = updates_ / "1.0.3-2-x.dmg";
    test::write_file(dmg, "D");
    fs::create_directories(updates_ / "staging-1.0.1-1" / "x");
    test::write_file(updates_ / "staging-file", "a file is left alone");
    const UpdatePackageResult r = stage(dmg);
    EXPECT_EQ(r.message, "自动替换只接受单文件可执行程序或 zip 包，当前安装包类型为 .dmg");
    EXPECT_FALSE(fs::exists(updates_ / "staging-1.0.1-1"));
    EXPECT_TRUE(fs::exists(updates_ / "staging-file"));

    // A path's extension starts at its last dot. Here that is the dot in 1.0.3, so the "extension"
    // is .3-202611190002-mirvel-inventory, and a program without a suffix is refused with that odd
    // text in the message.
    const fs::path versioned = updates_ / "1.0.3-202611190002-mirvel-inventory";
    test::write_file(versioned, "N");
    EXPECT_EQ(stage(versioned).message,
              "自动替换只接受单文件可执行程序或 zip 包，当前安装包类型为 .3-202611190002-mirvel-inventory");
}

// The manifest is signed once for the bytes NEW, and staging is called directly. The stage helper
// would sign again after each change and hide the mismatch this test is after.
TEST_F(StagingTest, PackageCheckedAgain) {
    const fs::path package = updates_ / "1.0.3-2-x.bin";
    test::write_file(package, "NEW");
    const UpdateManifest m = sign_for(package);
    const UpdateSettings s = test::file_settings(dir_ / "manifest.json");
    const std::string manifest = (dir_ / "manifest.json").string();
    const fs::path staging = updates_ / "staging-1.0.3-202611190002";

    // A package that no longer matches its digest is deleted, as a download would be.
    const struct {
        const char* bytes;
        const char* code;
    } changed[] = {{"NEX", "UPDATE_SIGNATURE_INVALID"}, {"NEWS", "UPDATE_SIZE_MISMATCH"}};
    // NEX has the signed length of 3 and fails on the digest; NEWS has 4 bytes and fails on size.
    // The package is written anew for each pass because the preceding refusal deletes it.
    for (const auto& c : changed) {
        test::write_file(package, c.bytes);
        EXPECT_EQ(stage_update_package(s, manifest, m, package, staging, exe_).code, c.code) << c.bytes;
        EXPECT_FALSE(fs::exists(package)) << c.bytes;
        EXPECT_FALSE(fs::exists(staging)) << c.bytes;
    }
    test::write_file(package, "NEW");
    // Three refusals that don't concern the package's content: no executable to replace, no
    // package file, and a staging folder outside the updates folder. The package must survive all
    // of them, since the final call stages the same file successfully.
    EXPECT_EQ(stage_update_package(s, manifest, m, package, staging, "").code, "UPDATE_APPLY_UNSUPPORTED");
    EXPECT_EQ(stage_update_package(s, manifest, m, updates_ / "absent.bin", staging, exe_).code, "UPDATE_PACKAGE_MISSING");
    EXPECT_EQ(stage_update_package(s, manifest, m, package, dir_ / "staging-x", exe_).code, "UPDATE_APPLY_FAILED");
    EXPECT_TRUE(stage_update_package(s, manifest, m, package, staging, exe_).ok);
}

} // namespace
} // namespace mirvel
