// The bridge without a window: message names and bodies in, host calls and
// replies out, over a recording host and an in-memory keyring.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/dispatcher.h"
#include "desktop/export_file.h"
#include "fakes.h"
#include "support/paths.h"

namespace mirvel::desktop {
namespace {

using nlohmann::json;
using test::FakeHost;
using test::FakeStore;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Directory iteration has no defined order, so the names are sorted to compare as a list. Dot
// files are included, which lets tests notice leftover temporaries.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// What setup_text prints for 210 x 297 mm with a 10 mm margin, in points: 210 / 25.4 * 72 =
// 595.28, and 10 mm gives 28.35.
const std::string kA4 = "595.28x841.89 portrait m28.35 s0.9375";

// Each body goes through post on a fresh host, and the whole call log is compared, so an extra or
// reordered call fails too.
TEST(DispatcherTest, PlainMessagesTurnIntoHostCalls) {
    struct Case {
        const char* name;
        json body;
        std::vector<std::string> calls;
    };
    // A paper that is no object counts as absent and prints with no setup, while a paper object
    // with a mistyped field stops the print with an alert. A PDF name is cut to its last path
    // component, and a missing or mistyped one becomes export.pdf.
    const std::vector<Case> cases = {
        {"mirvelPrint", json::object(), {"print:none"}},
        {"mirvelPrint", json::parse(R"({"paper":{"width_mm":210,"height_mm":297,"margin_mm":10}})"), {"print:" + kA4}},
        {"mirvelPrint", json::parse(R"({"paper":"A4"})"), {"print:none"}},  // mistyped: no paper
        {"mirvelPrint", json::parse(R"({"paper":{"width_mm":"210","height_mm":297,"margin_mm":10}})"),
         {"alert:缺少纸型参数（宽 / 高 / 页边距），已取消打印。"}},
        {"mirvelPrint", json(42), {"print:none"}},
        {"mirvelPrintPdf", json::object(), {"save:export.pdf"}},  // cancelled below: no PDF
        {"mirvelPrintPdf", json::parse(R"({"filename":12})"), {"save:export.pdf"}},
        {"mirvelPrintPdf", json::parse(R"({"filename":"../../etc/单据.pdf"})"), {"save:单据.pdf"}},
        {"mirvelUnknown", json::object(), {}},
        {"mirvelExport", json::object(), {}},  // needs a reply: not a plain message
    };
    for (const Case& c : cases) {
        FakeHost host;
        // No store is needed, as none of these messages touches the keyring.
        Dispatcher d(host, nullptr);
        d.post(c.name, c.body);
        std::vector<std::string> want = c.calls;
        // The host has no save answer set, which counts as cancelling. The page still has to hear
        // of it, so the script call follows the save dialog.
        if (std::string(c.name) == "mirvelPrintPdf") want.push_back("script:window.mirvelPdfDone && window.mirvelPdfDone('cancel');");
        EXPECT_EQ(host.calls, want) << c.name << " " << c.body.dump();
    }
}

TEST(DispatcherTest, DirtyFlagFollowsThePageAndMistypedCountsAsClean) {
    FakeHost host;
    Dispatcher d(host, nullptr);
    std::vector<bool> changes;
    // Records transitions instead of messages, to be compared with the flag after each step.
    d.on_dirty_change = [&](bool v) { changes.push_back(v); };
    // A missing flag, a null body and the string "yes" all read as clean, whatever the state was
    // before.
    const std::vector<std::pair<json, bool>> steps = {
        {json::parse(R"({"dirty":true})"), true},   {json::parse(R"({"dirty":true})"), true},
        {json::parse(R"({"dirty":"yes"})"), false}, {json::parse(R"({"dirty":true})"), true},
        {json(nullptr), false},                     {json::parse(R"({"dirty":true})"), true},
        {json::object(), false},
    };
    for (const auto& [body, want] : steps) {
        d.post("mirvelState", body);
        EXPECT_EQ(d.dirty(), want) << body.dump();
    }
    // Seven messages give six changes: the second true leaves the flag as it was and must not
    // notify. The first true does notify, so a new dispatcher starts clean.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST(DispatcherTest, UpdateMessagesGoToTheUpdaterWithAnObjectBody) {
    FakeHost host;
    Dispatcher d(host, nullptr);
    std::vector<std::string> seen;
    // The handler gets the message name along with the body, so one function can serve several
    // update messages.
    d.update_handler = [&](const std::string& name, const json& body) { seen.push_back(name + " " + body.dump()); };
    d.post("mirvelUpdateSkip", json::parse(R"({"days":3})"));
    // A body that is not an object is replaced by an empty one, so the handler can look up keys
    // without checking the type first.
    d.post("mirvelUpdateStatus", json("x"));
    EXPECT_EQ(seen, (std::vector<std::string>{R"(mirvelUpdateSkip {"days":3})", "mirvelUpdateStatus {}"}));
    EXPECT_TRUE(host.calls.empty());
}

TEST(DispatcherTest, KeychainIsOfferedOnlyWithAStore) {
    FakeHost host;
    FakeStore store;
    // The list tells which messages may expect a reply; without a store the keychain name must be
    // missing from it.
    EXPECT_EQ(Dispatcher(host, nullptr).reply_messages(), (std::vector<std::string>{"mirvelExport"}));
    EXPECT_EQ(Dispatcher(host, &store).reply_messages(), (std::vector<std::string>{"mirvelExport", "mirvelKeychain"}));
    std::string rejected;
    // Sending the message anyway is rejected, not dropped. The dispatcher is a temporary and
    // rejected is read in the next statement, so the answer has to arrive during the call.
    Dispatcher(host, nullptr).post_with_reply("mirvelKeychain", json::parse(R"({"action":"get"})"),
                                              [](const json&) { FAIL() << "no keyring, no reply"; },
                                              [&](const std::string& e) { rejected = e; });
    EXPECT_FALSE(rejected.empty());
}

// One export: the host's save dialog answered by `target`, the reply and the
// file's bytes read back.
struct ExportRun {
    json reply;
    // Counts replies and rejections together, so a test can demand exactly one answer.
    int answers = 0;
    std::vector<std::string> calls;
};

// An empty target means the user cancelled the dialog.
ExportRun run_export(const json& body, std::optional<std::filesystem::path> target) {
    FakeHost host;
    host.save_answer = std::move(target);
    Dispatcher d(host, nullptr);
    ExportRun run;
    // Both callbacks hold references to the local run, so the export must answer before this
    // function returns. A rejection is stored as a JSON string, which keeps it apart from the
    // object replies.
    d.post_with_reply("mirvelExport", body, [&](const json& r) { run.reply = r; ++run.answers; },
                      [&](const std::string& e) { run.reply = e; ++run.answers; });
    run.calls = host.calls;
    return run;
}

TEST(DispatcherTest, ExportRepliesAndWritesTheChosenBytes) {
    const std::filesystem::path dir = mirvel::test::temp_dir("desktop");
    struct Case {
        const char* label;
        json body;
        std::string proposed;
        std::string bytes;
    };
    // Base64 content is preferred when it is valid; otherwise the text is used, and with neither
    // the file is empty. A name is reduced to its last component, and one that is missing,
    // mistyped or ".." becomes report.csv. The BOM literal is split because "\xBFa" would read the
    // a as another hex digit.
    const std::vector<Case> cases = {
        {"content only", json::parse(R"({"filename":"库存.csv","content":"\ufeffa,b"})"), "库存.csv", "\xEF\xBB\xBF" "a,b"},
        {"valid base64 wins", json::parse(R"({"filename":"x.xlsx","content":"text","contentBase64":"UEsDBA=="})"), "x.xlsx",
         std::string("PK\x03\x04", 4)},
        {"invalid base64 falls back", json::parse(R"({"content":"text","contentBase64":"UEsD BA=="})"), "report.csv", "text"},
        {"invalid base64, no content", json::parse(R"({"contentBase64":"!!"})"), "report.csv", ""},
        {"mistyped name and content", json::parse(R"({"filename":7,"content":5})"), "report.csv", ""},
        {"path in name", json::parse(R"({"filename":"a/b/../c.csv","content":"c"})"), "c.csv", "c"},
        {"dot dot name", json::parse(R"({"filename":"..","content":"d"})"), "report.csv", "d"},
    };
    for (const Case& c : cases) {
        // All cases share one target, so from the second on each export also overwrites the file
        // of the case before.
        const auto target = dir / "out.bin";
        const ExportRun run = run_export(c.body, target);
        EXPECT_EQ(run.answers, 1) << c.label;
        EXPECT_EQ(run.reply, json::parse(R"({"ok":true,"code":"SAVED"})")) << c.label;
        EXPECT_EQ(run.calls, std::vector<std::string>{"save:" + c.proposed}) << c.label;
        EXPECT_EQ(read_file(target), c.bytes) << c.label;
    }
    // Needs a folder that held nothing else at the start.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"out.bin"});  // no temporary left
}

TEST(DispatcherTest, ExportCancelAndWriteFailureAreReported) {
    // Cancelling is a normal reply with ok false, not a rejection.
    const ExportRun cancelled = run_export(json::parse(R"({"content":"x"})"), std::nullopt);
    EXPECT_EQ(cancelled.answers, 1);
    EXPECT_EQ(cancelled.reply, json::parse(R"({"ok":false,"code":"CANCELED"})"));

    const std::filesystem::path dir = mirvel::test::temp_dir("desktop");
    // The parent folder does not exist, so the file cannot be created there.
    const ExportRun failed = run_export(json::parse(R"({"content":"x"})"), dir / "missing" / "x.csv");
    EXPECT_EQ(failed.answers, 1);
    // The defaults passed to value are chosen to fail: a reply without ok would read as true here,
    // and one without code as an empty string below.
    EXPECT_EQ(failed.reply.value("ok", true), false);
    EXPECT_EQ(failed.reply.value("code", ""), "WRITE_FAILED");
    // Only the prefix is fixed; the text after it is left open.
    EXPECT_EQ(failed.reply.value("message", "").rfind("导出失败：", 0), 0u) << failed.reply.dump();
}

TEST(DispatcherTest, ExportOverAnExistingFileReplacesItWhole) {
    const std::filesystem::path dir = mirvel::test::temp_dir("desktop");
    const auto target = dir / "a.csv";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the export runs. It is longer than "new", so any remains of it would show up in the
    // comparison.
    std::ofstream(target) << "an older and much longer content";
    EXPECT_EQ(run_export(json::parse(R"({"content":"new"})"), target).reply.value("code", ""), "SAVED");
    EXPECT_EQ(read_file(target), "new");
}

TEST(DispatcherTest, PdfEndsInExactlyOneCallbackAndRenamesOnSuccess) {
    const std::filesystem::path dir = mirvel::test::temp_dir("desktop");
    const json good = json::parse(R"({"filename":"单据.pdf","paper":{"width_mm":241,"height_mm":140,"margin_mm":5}})");
    // 9.99 mm is just below the lower bound of 10 mm, and the other values are valid, so the width
    // alone causes the refusal.
    const json bad = json::parse(R"({"paper":{"width_mm":9.99,"height_mm":140,"margin_mm":5}})");
    struct Case {
        const char* label;
        json body;
        bool pdf_ok;
        std::string result;
        bool file;
    };
    // The bad paper case keeps pdf_ok true, so its error can only come from checking the paper.
    // Each label names its own target file, which keeps the existence checks apart.
    const std::vector<Case> cases = {
        {"written", good, true, "ok", true},
        {"print failed", good, false, "error", false},
        {"bad paper", bad, true, "error", false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.pdf_ok = c.pdf_ok;
        const auto target = dir / (std::string(c.label) + ".pdf");
        host.save_answer = target;
        Dispatcher d(host, nullptr);
        d.post("mirvelPrintPdf", c.body);
        int callbacks = 0;
        for (const auto& call : host.calls) {
            // The outcome is passed to the page as a script call; other host calls are skipped
            // here. Counting them catches both a missing callback and a second one.
            if (call.rfind("script:", 0) == 0) {
                ++callbacks;
                EXPECT_EQ(call, "script:window.mirvelPdfDone && window.mirvelPdfDone('" + c.result + "');") << c.label;
            }
        }
        EXPECT_EQ(callbacks, 1) << c.label;
        // After a failure nothing may stand at the chosen path.
        EXPECT_EQ(std::filesystem::exists(target), c.file) << c.label;
        if (c.file) EXPECT_EQ(read_file(target), host.pdf_bytes);
    }
    FakeHost host;
    host.save_answer = dir / "x.pdf";
    Dispatcher d(host, nullptr);
    d.post("mirvelPrintPdf", good);
    // 241 x 140 mm is wider than high: the size is given short side first (140 mm = 396.85 pt) and
    // the orientation apart. hidden=yes means the host printed to a dot-named file, not to x.pdf,
    // which appears only by renaming.
    EXPECT_EQ(host.calls[1], "pdf:396.85x683.15 landscape m14.17 s0.9375 hidden=yes");
    d.post("mirvelPrintPdf", bad);
    // The same host keeps logging, so this index counts on from the calls of the first message.
    EXPECT_EQ(host.calls[4], "alert:纸张宽高必须在 10–2000 mm 之间。");
    // No dot-named file may be left by the successful, failed or refused runs above.
    for (const auto& name : folder_names(dir)) EXPECT_NE(name[0], '.') << name;
}

TEST(KeychainTest, RepliesFollowTheStore) {
    struct Case {
        const char* label;
        // The item before the message; after is the item expected once it was handled.
        std::optional<std::string> stored;
        // Nonzero makes the store fail with this code, which must reappear in the error text.
        int fail_code;
        json body;
        json reply;  // a string: the rejection
        std::optional<std::string> after;
    };
    // A get answers ok with a null token when the item is absent, empty or not UTF-8, since a JSON
    // string cannot carry such bytes. An empty or mistyped token is refused and the old item
    // stays. Deleting an absent item succeeds. Store errors come back as ok false, whereas an
    // unknown action is a rejection and leaves the item alone.
    const std::vector<Case> cases = {
        {"get found", "tok", 0, {{"action", "get"}}, {{"ok", true}, {"token", "tok"}}, "tok"},
        {"get absent", std::nullopt, 0, {{"action", "get"}}, {{"ok", true}, {"token", nullptr}}, std::nullopt},
        {"get empty", "", 0, {{"action", "get"}}, {{"ok", true}, {"token", nullptr}}, ""},
        {"get not utf-8", std::string("\xff\xfe"), 0, {{"action", "get"}}, {{"ok", true}, {"token", nullptr}},
         std::string("\xff\xfe")},
        {"get error", "tok", 2, {{"action", "get"}}, {{"ok", false}, {"error", "钥匙串读取失败（2）"}}, "tok"},
        {"set", "old", 0, {{"action", "set"}, {"token", "new"}}, {{"ok", true}}, "new"},
        {"set empty", "old", 0, {{"action", "set"}, {"token", ""}}, {{"ok", false}, {"error", "凭据为空"}}, "old"},
        {"set mistyped", "old", 0, {{"action", "set"}, {"token", 5}}, {{"ok", false}, {"error", "凭据为空"}}, "old"},
        {"set error", "old", 24, {{"action", "set"}, {"token", "new"}}, {{"ok", false}, {"error", "钥匙串写入失败（24）"}},
         "old"},
        {"delete", "tok", 0, {{"action", "delete"}}, {{"ok", true}}, std::nullopt},
        {"delete absent", std::nullopt, 0, {{"action", "delete"}}, {{"ok", true}}, std::nullopt},
        {"delete error", "tok", 7, {{"action", "delete"}}, {{"ok", false}, {"error", "钥匙串删除失败（7）"}}, "tok"},
        {"clear", "tok", 0, {{"action", "clear"}}, "未知的钥匙串操作", "tok"},
        {"no action", "tok", 0, json::object(), "未知的钥匙串操作", "tok"},
        {"action mistyped", "tok", 0, {{"action", 1}}, "未知的钥匙串操作", "tok"},
        {"body not an object", "tok", 0, json::array(), "未知的钥匙串操作", "tok"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        FakeStore store;
        store.item = c.stored;
        store.fail_code = c.fail_code;
        Dispatcher d(host, &store);
        json got;
        int answers = 0;
        d.post_with_reply("mirvelKeychain", c.body, [&](const json& r) { got = r; ++answers; },
                          [&](const std::string& e) { got = e; ++answers; });
        EXPECT_EQ(answers, 1) << c.label;
        EXPECT_EQ(got, c.reply) << c.label;
        // Checked for failing cases too, where the item must be unchanged.
        EXPECT_EQ(store.item, c.after) << c.label;
    }
}

TEST(KeychainTest, SetTwiceKeepsTheSecondAndDeleteTwiceSucceedsTwice) {
    FakeHost host;
    FakeStore store;
    Dispatcher d(host, &store);
    std::vector<json> replies;
    // Replies and rejections go into one list in order of arrival, so a rejection would show up as
    // a string among the objects.
    auto send = [&](const json& body) {
        d.post_with_reply("mirvelKeychain", body, [&](const json& r) { replies.push_back(r); },
                          [&](const std::string& e) { replies.push_back(e); });
    };
    send({{"action", "set"}, {"token", "one"}});
    send({{"action", "set"}, {"token", "two"}});
    send({{"action", "get"}});
    send({{"action", "delete"}});
    // Nothing is left to delete by now, and the reply is still ok.
    send({{"action", "delete"}});
    send({{"action", "get"}});
    // The whole sequence is compared as one array, so the order of the replies counts as well.
    EXPECT_EQ(json(replies), json::parse(R"([{"ok":true},{"ok":true},{"ok":true,"token":"two"},{"ok":true},{"ok":true},
                                             {"ok":true,"token":null}])"));
}

} // namespace
} // namespace mirvel::desktop
