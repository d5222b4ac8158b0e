// The GTK window on a real X server (Xvfb) and session bus: the shell on a
// loopback fixture page with its dialogs answered by the test, the keyring
// of a throw-away gnome-keyring, PDFs measured with poppler, and the real
// executable signing in through its own window; the about page's update
// card driven to a verified package by an injected updater. Run by
// run_in_xvfb.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <gnu/libc-version.h>
#include <httplib.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include "desktop/gtk/gtk_shell.h"
#include "desktop/gtk/run_window.h"
#include "desktop/gtk/secret_store.h"
#include "desktop/updater.h"
#include "support/paths.h"
#include "support/test_server.h"
#include "support/web_server.h"
#include "update/signature.h"

#include "desktop_window/x11_window.h"

// Passed on when the real executable is spawned, so the child inherits the display and session bus
// settings of the test process.
extern char** environ;

namespace mirvel::desktop::gtk {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the main loop until `pred` holds; false after `limit`.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The limit is checked only between calls of pred. A pred that runs page(), which pumps this
    // same loop for up to 20 seconds itself, can therefore overrun it. The pred is tried before
    // the clock, so a condition that already holds succeeds without an iteration.
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        // The iteration must not block: many conditions here change outside the main loop, such as
        // a log file growing, and would never wake it. The 2 ms sleep keeps an idle wait from
        // spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// Lets events run for a fixed time, mostly to give something unwanted the chance to happen before
// a check that it did not. The condition is the clock itself, and the extra second on the limit
// makes sure that it ends the wait, not the timeout.
void pump_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    pump_until([&] { return Clock::now() > end; }, span + std::chrono::seconds(1));
}

// A file that is missing or cannot be opened gives an empty string and no error. The sign-in test
// polls a log through this before the log exists.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns standard output only, and drops the exit status. A command whose error messages matter
// must add 2>&1, as the xdotool calls do; for them an empty result means success.
std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Single quotes keep spaces and other shell characters literal, as in "单据 1.pdf". The path itself
// must hold no single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The bar is the 20 mm top border of a box 100 mm wide and without height. With the body margin at
// zero its left edge lies on the paper margin, so a printed page shows both the scale and the
// margin. pdfResults collects each answer in order, which lets a test notice a second one.
const char* kFixturePage = R"(<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><title>fixture</title>
<style>
body{margin:0;font:16px "WenQuanYi Micro Hei",sans-serif}
#box{width:100mm;height:0;border-top:20mm solid #000}
</style></head><body><div id="box"></div><h1>销售出库单</h1>
<input id="file" type="file" accept=".csv,text/csv">
<script>
window.pdfResults = [];
window.mirvelPdfDone = function (r) { window.pdfResults.push(r); };
document.getElementById('file').addEventListener('change', function (e) {
  window.chosenFiles = Array.prototype.map.call(e.target.files, function (f) { return f.name + ':' + f.size; });
});
</script></body></html>)";

// The fixture page on 127.0.0.1, plus one page of another origin.
class FixtureServer {
public:
    // Binding comes first so the port is known, then a thread serves. The constructor returns only
    // once the server runs, so url() can be loaded at once and the destructor stops a server that
    // has really started.
    FixtureServer() {
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kFixturePage, "text/html; charset=utf-8");
        });
        // The system picks a free port, so several windows, each with its own server, can live in
        // one run.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~FixtureServer() {
        // Must come before the join: the thread sits in listen_after_bind() until the server is
        // stopped.
        server_.stop();
        thread_.join();
    }
    // The part after # stays in the browser and is not sent, so the handler for "/" matches. It
    // has the same form as the start address with a token that the real server's test uses.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#t=fixture"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Dialogs answered by the test, always a moment later like a real one.
class TestDialogs : public ShellDialogs {
public:
    // Used up from the front, one for each question. When it is empty the answer is false, which
    // means stay.
    std::deque<bool> exit_answers;
    int exit_asked = 0;
    // No value stands for a cancelled dialog. The value is copied when the dialog is asked for, so
    // a test may set the next answer right after the current one has been requested.
    std::optional<std::filesystem::path> save_answer;
    std::vector<std::string> save_names;
    std::vector<OpenFilesRequest> opens;
    std::vector<std::filesystem::path> open_answer;
    std::vector<std::string> alerts;

    void confirm_exit(GtkWindow*, std::function<void(bool)> done) override {
        // Counts the question, not the answer, which comes 20 ms later. A test that waits on this
        // count must pump a little longer before it checks what the answer did.
        ++exit_asked;
        bool quit = false;
        if (!exit_answers.empty()) {
            quit = exit_answers.front();
            exit_answers.pop_front();
        }
        later([done, quit] { done(quit); });
    }
    void choose_save_path(GtkWindow*, const std::string& name,
                          std::function<void(std::optional<std::filesystem::path>)> done) override {
        save_names.push_back(name);
        later([done, a = save_answer] { done(a); });
    }
    void choose_open_files(GtkWindow*, const OpenFilesRequest& request,
                           std::function<void(std::vector<std::filesystem::path>)> done) override {
        opens.push_back(request);
        later([done, a = open_answer] { done(a); });
    }
    void alert(GtkWindow*, const std::string& message, const std::string& detail) override {
        alerts.push_back(message + "|" + detail);
    }

private:
    // Runs f once from the main loop after 20 ms, so the shell gets its answer after the asking
    // call has returned. Nothing is answered unless the test keeps pumping.
    static void later(std::function<void()> f) {
        g_timeout_add(
            20,
            [](gpointer d) -> gboolean {
                // The C callback carries a single pointer, so the function travels on the heap.
                // Ownership is taken here, and it is freed once it has run.
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(d));
                (*f)();
                // Ends the timer after one run; a second run would use the function that was just
                // freed.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(f)));
    }
};

// Calls an async function body in the page and returns its JSON result.
json page_call(WebKitWebView* view, const std::string& body) {
    // Filled by the callback while page_call pumps the loop. The text starts as "null", so a body
    // that returns nothing yields JSON null.
    struct Result {
        bool done = false;
        std::string json = "null";
        std::string error;
    } r;
    // The text is the body of an async function, so it may use return and await, and a returned
    // promise is waited for. No script world is named, so it runs in the page's own and sees
    // globals such as window.pdfResults.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
            // A script that throws, or whose promise is rejected, arrives here as a GError, which
            // the callback has to free.
            if (error) {
                r->error = error->message;
                g_error_free(error);
            } else if (v) {
                // Undefined has no JSON form, so the initial "null" is left in place.
                if (!jsc_value_is_undefined(v)) {
                    char* text = jsc_value_to_json(v, 0);
                    if (text) r->json = text;
                    g_free(text);
                }
                g_object_unref(v);
            }
            r->done = true;
        },
        &r);
    // Failures come back as JSON strings, not exceptions, so a comparison with the expected value
    // fails and prints the cause. Text that does not parse becomes a discarded value for the same
    // reason.
    if (!pump_until([&] { return r.done; })) return json("timeout");
    if (!r.error.empty()) return json("error: " + r.error);
    return json::parse(r.json, nullptr, false);
}

// One shell on the fixture page, loaded.
struct Window {
    // The order of the members matters. They are destroyed from last to first, so the shell goes
    // before the dialogs and the secret store it was given pointers to, and before the site its
    // page came from.
    FixtureServer site;
    TestDialogs dialogs;
    std::unique_ptr<LibsecretStore> secrets;
    std::unique_ptr<GtkShell> shell;

    // `start_url`: another page than the fixture (the real server's).
    // `own_dialogs`: other dialogs than the test's (the native ones).
    explicit Window(std::unique_ptr<LibsecretStore> store = nullptr, JsonFetch health = nullptr,
                    Updater* updater = nullptr, std::string start_url = "", ShellDialogs* own_dialogs = nullptr)
        : secrets(std::move(store)) {
        ShellOptions o;
        // Only a window with an updater registers the update messages. The updater is not owned
        // here and has to outlive the window.
        if (updater) {
            o.update_messages = update_message_names();
            o.update_handler = [this, updater](const std::string& name, const json& body) {
                handle_update_message(*updater, name, body, [this](const std::string& script) {
                    // An answer can come back later than its message, when the shell may already
                    // be closed; it is then dropped.
                    if (shell && !shell->closed()) shell->run_page_script(script);
                });
            };
        }
        // The fixture server runs even when another address is given; its page is then simply not
        // used.
        o.start_url = start_url.empty() ? site.url() : start_url;
        o.title = "青柚进销存";
        o.dialogs = own_dialogs ? own_dialogs : &dialogs;
        o.secrets = secrets.get();
        // By default the health read fails with an error. Tests that rely on this still expect
        // their page to load, so a failed read must not count as a blocked version.
        o.health_fetch = health ? health : [](const std::string&, std::string* error) {
            *error = "none";
            return std::optional<json>();
        };
        // The shell is stored before start() is called, because the update handler reaches it
        // through this member.
        shell = std::make_unique<GtkShell>(nullptr, o);
        shell->start();
    }
    bool loaded() {
        // Being idle is not enough, since a view that has loaded nothing is idle too. The address
        // must be set, which is tested before a string is made from it, and must be on 127.0.0.1.
        // The document then has to report itself complete.
        return pump_until([&] {
            return !webkit_web_view_is_loading(shell->web_view()) && webkit_web_view_get_uri(shell->web_view()) &&
                   std::string(webkit_web_view_get_uri(shell->web_view())).rfind("http://127.0.0.1", 0) == 0;
        }) && page("return document.readyState") == "complete";
    }
    json page(const std::string& body) { return page_call(shell->web_view(), body); }
};

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(display_available()) << "no display (run under run_in_xvfb.sh)"; }
};

TEST_F(WindowTest, OpensAtItsSizeAndKeepsTheTokenInTheKeyring) {
    ASSERT_TRUE(secret_service_available());
    Window w(std::make_unique<LibsecretStore>());
    ASSERT_TRUE(w.loaded());
    int width = 0, height = 0;
    // Asks GTK for the size of the window, which must be the shell's default, as the test options
    // set none.
    gtk_window_get_size(w.shell->window(), &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 840);
    EXPECT_EQ(std::string(gtk_window_get_title(w.shell->window())), "青柚进销存");

    // An unfinished expression: each check below adds the message object and the closing bracket.
    // The handler answers through a promise, hence the await.
    const std::string call = "return await window.webkit.messageHandlers.mirvelKeychain.postMessage(";
    // The steps depend on each other and on a keyring without a token. An absent token is a
    // success with null, the second set replaces the first, and deleting twice succeeds both
    // times. The last get shows the keyring empty again for later tests.
    EXPECT_EQ(w.page(call + "{action: 'get'})"), json::parse(R"({"ok":true,"token":null})"));
    EXPECT_EQ(w.page(call + "{action: 'set', token: 'first'})"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(w.page(call + "{action: 'set', token: '第二个'})"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(w.page(call + "{action: 'get'})"), json::parse(R"({"ok":true,"token":"第二个"})"));
    EXPECT_EQ(w.page(call + "{action: 'delete'})"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(w.page(call + "{action: 'delete'})"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(w.page(call + "{action: 'get'})"), json::parse(R"({"ok":true,"token":null})"));
    // An unknown action has to reject the promise. The script returns 'resolved' if it does not,
    // so a silent success fails the comparison; the catch accepts both an Error and a plain
    // string.
    EXPECT_EQ(w.page("try { await window.webkit.messageHandlers.mirvelKeychain.postMessage({action: 'clear'}); "
                     "return 'resolved'; } catch (e) { return String(e.message || e); }"),
              "未知的钥匙串操作");
}

// Dark columns of the first dark row of page 1 at 100 dpi: [first, last].
std::pair<int, int> dark_run_mm10(const std::filesystem::path& pdf, const std::filesystem::path& dir) {
    // Renders the first page in grey at 254 dpi, where one pixel is a tenth of a millimetre. The
    // second number returned is one past the last dark column, so the difference of the two is the
    // width in tenths of a millimetre.
    run_command("pdftoppm -r 254 -gray -f 1 -l 1 " + quoted(pdf) + " " + quoted(dir / "page"));
    std::filesystem::path pgm;
    // pdftoppm adds a page number to the name and pads it to suit the page count, so the file is
    // found by its ending. The directory should hold no other .pgm file.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".pgm") pgm = e.path();
    }
    std::istringstream in(read_file(pgm));
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // Exactly one whitespace byte separates the header from the pixels, and the reads above leave
    // it in the stream. Without this the whole picture would be shifted by one pixel.
    in.get();
    // One byte for each pixel. If nothing was rendered, width and height stay 0, the loop does not
    // run and the result is {-1, -1}.
    std::string pixels(static_cast<size_t>(w) * h, '\0');
    in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    for (int y = 0; y < h; ++y) {
        // Spans the row from its first to its last dark pixel, ignoring gaps. The bar lies above
        // the heading, so its row is met first; a span of 50 pixels (5 mm) or less is passed over.
        // A bar from 5 mm to 105 mm gives about {50, 1050}.
        int first = -1, last = -1;
        for (int x = 0; x < w; ++x) {
            // The cast is needed where char is signed: white, 255, would read as -1 and count as
            // dark.
            if (static_cast<unsigned char>(pixels[static_cast<size_t>(y) * w + x]) < 100) {
                if (first < 0) first = x;
                last = x;
            }
        }
        // 254 dpi: 10 pixels per millimetre.
        if (first >= 0 && last - first > 50) return {first, last + 1};
    }
    return {-1, -1};
}

TEST_F(WindowTest, PdfKeepsThePaperAndMillimetres) {
    Window w;
    ASSERT_TRUE(w.loaded());
    const auto dir = mirvel::test::temp_dir("window-pdf");
    const auto pdf = dir / "单据 1.pdf";
    // Differs from the name the page asks for, so the test can tell the suggestion from the place
    // where the file is really written.
    w.dialogs.save_answer = pdf;
    // The name is posted with a folder part, and the dialog must be offered only "单据.pdf". The
    // script returns at once; the result arrives later through mirvelPdfDone.
    w.page("window.webkit.messageHandlers.mirvelPrintPdf.postMessage({filename: 'x/单据.pdf', "
           "paper: {width_mm: 241, height_mm: 140, margin_mm: 5}}); return 1;");
    ASSERT_TRUE(pump_until([&] { return w.page("return window.pdfResults.length") != 0; }));
    // Leaves time for a second answer, so that the exact comparison below also proves there was
    // only one.
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(w.page("return window.pdfResults"), json::parse(R"(["ok"])"));
    EXPECT_EQ(w.dialogs.save_names, std::vector<std::string>{"单据.pdf"});
    ASSERT_TRUE(std::filesystem::exists(pdf));

    const std::string info = run_command("pdfinfo " + quoted(pdf));
    double wpt = 0, hpt = 0;
    const size_t at = info.find("Page size:");
    ASSERT_NE(at, std::string::npos) << info;
    ASSERT_EQ(std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &wpt, &hpt), 2) << info;
    // Points are 1/72 inch: 241 mm / 25.4 * 72 = 683.15 and 140 mm / 25.4 * 72 = 396.85.
    EXPECT_NEAR(wpt, 683, 1) << info;
    EXPECT_NEAR(hpt, 397, 1) << info;
    // The heading must be found as text, so the page was not printed as a mere picture.
    EXPECT_NE(run_command("pdftotext " + quoted(pdf) + " -").find("销售出库单"), std::string::npos);
    const auto [first, last] = dark_run_mm10(pdf, dir);
    // The bar is 100 mm on the page and has to measure 100 mm on paper, which rules out any
    // shrinking to fit. Its left edge, checked next, must lie at the 5 mm margin.
    EXPECT_NEAR((last - first) / 10.0, 100, 1) << first << ".." << last;
    EXPECT_NEAR(first / 10.0, 5, 1) << first;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no temporary left
    }
}

TEST_F(WindowTest, PdfCancelAndBadPaperEachAnswerOnce) {
    Window w;
    ASSERT_TRUE(w.loaded());
    w.dialogs.save_answer = std::nullopt;
    // An empty message is valid: the name falls back to export.pdf, as the list of names shows
    // below.
    w.page("window.webkit.messageHandlers.mirvelPrintPdf.postMessage({}); return 1;");
    ASSERT_TRUE(pump_until([&] { return w.page("return window.pdfResults.length") == 1; }));
    w.dialogs.save_answer = mirvel::test::temp_dir("window-pdf") / "bad.pdf";
    // The margin is exactly half of the 140 mm short edge, the smallest value that must be
    // refused, since it has to be less than half.
    w.page("window.webkit.messageHandlers.mirvelPrintPdf.postMessage({paper: {width_mm: 241, height_mm: 140, "
           "margin_mm: 70}}); return 1;");
    ASSERT_TRUE(pump_until([&] { return w.page("return window.pdfResults.length") == 2; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(w.page("return window.pdfResults"), json::parse(R"(["cancel","error"])"));
    // Two names mean that the dialog was also shown for the bad paper, so the paper is refused
    // only after a place was chosen. The single alert below belongs to that failure; a cancel
    // raises none.
    EXPECT_EQ(w.dialogs.save_names, (std::vector<std::string>{"export.pdf", "export.pdf"}));
    EXPECT_EQ(w.dialogs.alerts, std::vector<std::string>{"打印无法开始|页边距必须为非负数，且小于纸张短边的一半。"});
}

TEST_F(WindowTest, ExportRepliesAndFileInputOffersSpreadsheetsOnly) {
    Window w;
    ASSERT_TRUE(w.loaded());
    const auto dir = mirvel::test::temp_dir("window-export");
    w.dialogs.save_answer = dir / "库存.xlsx";
    const std::string post = "return await window.webkit.messageHandlers.mirvelExport.postMessage(";
    // The base64 text has to be decoded before it is written; the file is compared with the four
    // bytes it stands for.
    EXPECT_EQ(w.page(post + "{filename: '库存.xlsx', contentBase64: 'UEsDBA=='})"),
              json::parse(R"({"ok":true,"code":"SAVED"})"));
    EXPECT_EQ(read_file(dir / "库存.xlsx"), std::string("PK\x03\x04", 4));
    w.dialogs.save_answer = std::nullopt;
    EXPECT_EQ(w.page(post + "{content: 'x'})"), json::parse(R"({"ok":false,"code":"CANCELED"})"));
    // The folder "gone" is not created, so opening the file for writing fails.
    w.dialogs.save_answer = dir / "gone" / "a.csv";
    const json failed = w.page(post + "{content: 'x'})");
    EXPECT_EQ(failed.value("code", ""), "WRITE_FAILED") << failed.dump();
    // Only the start of the message is fixed here; what follows is left open.
    EXPECT_EQ(failed.value("message", "").rfind("导出失败：", 0), 0u) << failed.dump();
    EXPECT_EQ(w.dialogs.save_names, (std::vector<std::string>{"库存.xlsx", "report.csv", "report.csv"}));

    const auto sheet = dir / "进货.xlsx";
    // The temporary stream closes at the end of the statement, so all 1234 bytes are on disk
    // before the page reads the file. The size the page reports then proves that it got this very
    // file.
    std::ofstream(sheet, std::ios::binary) << std::string(1234, 'x');
    w.dialogs.open_answer = {sheet};
    w.page("document.getElementById('file').click(); return 1;");
    ASSERT_TRUE(pump_until([&] { return w.page("return window.chosenFiles || null").is_array(); }));
    EXPECT_EQ(w.page("return window.chosenFiles"), json::parse(R"(["进货.xlsx:1234"])"));
    ASSERT_EQ(w.dialogs.opens.size(), 1u);
    EXPECT_FALSE(w.dialogs.opens[0].multiple);
    // The input on the page accepts CSV, yet the dialog is asked for .xlsx only: the shell's own
    // filter wins over the page's accept attribute.
    EXPECT_EQ(w.dialogs.opens[0].pattern, "*.xlsx");
    EXPECT_EQ(w.dialogs.opens[0].mime_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(w.dialogs.opens[0].folder, std::filesystem::path(g_get_home_dir()));
}

TEST_F(WindowTest, CloseAsksOnlyWithUnsavedInput) {
    {
        Window w;
        ASSERT_TRUE(w.loaded());
        // Nothing was reported as unsaved, so the window has to close without a question. The
        // block then ends this window before the second one is made.
        gtk_window_close(w.shell->window());
        ASSERT_TRUE(pump_until([&] { return w.shell->closed(); }));
        EXPECT_EQ(w.dialogs.exit_asked, 0);
    }
    Window w;
    ASSERT_TRUE(w.loaded());
    w.page("window.webkit.messageHandlers.mirvelState.postMessage({dirty: true}); return 1;");
    // The page's message arrives asynchronously. Closing before the flag is set would skip the
    // question.
    ASSERT_TRUE(pump_until([&] { return w.shell->dispatcher().dirty(); }));
    // The first question is answered with stay and the second with quit.
    w.dialogs.exit_answers = {false, true};
    gtk_window_close(w.shell->window());
    ASSERT_TRUE(pump_until([&] { return w.dialogs.exit_asked == 1; }));
    // The count rises before the answer is delivered, so this wait lets the refusal take effect
    // before the window is checked.
    pump_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(w.shell->closed());  // 取消 keeps the window and the flag
    EXPECT_TRUE(w.shell->dispatcher().dirty());
    // The menu's quit has to ask the same question as closing does, which brings the count to 2.
    w.shell->menu_action("quit");
    ASSERT_TRUE(pump_until([&] { return w.shell->closed(); }));
    EXPECT_EQ(w.dialogs.exit_asked, 2);
}

TEST_F(WindowTest, BlockedVersionNeverShowsThePageAndOtherOriginsAreRefused) {
    int reads = 0;
    // Captured by reference, so a new value here changes what the next health read returns without
    // touching the shell.
    std::string minimum = "99.0.0";
    Window w(nullptr, [&](const std::string&, std::string*) {
        ++reads;
        return std::optional<json>(json{{"min_supported_version", minimum}});
    });
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(w.shell->web_view()); }));
    EXPECT_TRUE(w.shell->blocked());
    EXPECT_EQ(w.page("return document.title"), "必须升级");
    // A reload asks again and stays blocked.
    w.page("document.querySelector('a').click(); return 1;");
    // The second read proves that the link asked again and did not just redraw the page. The pause
    // after it gives a wrongly admitted page time to show up.
    ASSERT_TRUE(pump_until([&] { return reads >= 2; }));
    pump_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(w.shell->blocked());
    // After the upgrade the same link enters the page.
    minimum = "0.0.1";
    w.page("document.querySelector('a').click(); return 1;");
    ASSERT_TRUE(w.loaded());
    EXPECT_FALSE(w.shell->blocked());
    EXPECT_EQ(w.page("return document.title"), "fixture");
    // The window stays on its own origin.
    w.page("location.href = 'http://127.0.0.2:9/elsewhere'; return 1;");
    // The other address is loopback too, so it is refused for its origin and not for being remote.
    // The wait gives a navigation that was let through time to change the hostname.
    pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(w.page("return location.hostname"), "127.0.0.1");
}

TEST_F(WindowTest, RealExecutableSignsInThroughItsWindowAndEndsOnSigterm) {
    const auto home = mirvel::test::temp_dir("window-app");
    const auto out = home / "out.txt";
    const std::string binary = MIRVEL_BINARY;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: standard output is opened on the file first,
    // then standard error is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string data = (home / "data").string();
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--data"), const_cast<char*>(data.c_str()),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto log = home / "data" / "logs" / "app.log";
    // The request in the log comes from the page in the program's own window, since the test
    // itself sends none. The log does not exist at first and reads as empty until then.
    const bool signed_in = pump_until([&] { return read_file(log).find("POST /api/session 200") != std::string::npos; },
                                      std::chrono::seconds(60));
    // Must not be an ASSERT: that would return from the test and leave the child process running.
    EXPECT_TRUE(signed_in) << read_file(out) << read_file(log);
    ::kill(pid, SIGTERM);
    int status = -1;
    const auto end = Clock::now() + std::chrono::seconds(30);
    // With WNOHANG the call returns 0 while the child still runs. Past 30 seconds the child is
    // killed and waited for, so it does not outlive the test.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "no exit after SIGTERM\n" << read_file(out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A normal exit with 0 is required. A process simply killed by SIGTERM would not count as
    // exited, so the program has to handle the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(out);
    // The request to open a browser must not be printed when the window could be shown.
    EXPECT_EQ(read_file(out).find("请用浏览器打开"), std::string::npos);
}

TEST_F(WindowTest, UnconfiguredUpdaterAnswersThePageThroughTheWindow) {
    UpdaterConfig c;
    // The only setting given. Without a manifest address or a key the updater counts as not
    // configured, but it must still answer the page.
    c.state_dir = mirvel::test::temp_dir("window-update") / "state";
    UpdaterHooks h = default_updater_hooks();
    h.post_main = post_main;
    // Declared before the window, so it is destroyed after it; the window's update handler keeps
    // using it.
    Updater updater(c, h, std::make_unique<TaskQueue>());
    Window w(nullptr, nullptr, &updater);
    ASSERT_TRUE(w.loaded());
    // The callbacks are installed before the messages are posted in the same script, so no answer
    // can arrive too early.
    w.page("window.answers = {};"
           "window.mirvelUpdateStatusDone = function (s) { window.answers.status = s; };"
           "window.mirvelUpdateCheckDone = function (r) { window.answers.check = r; };"
           "window.webkit.messageHandlers.mirvelUpdateStatus.postMessage({});"
           "window.webkit.messageHandlers.mirvelUpdateCheckNow.postMessage({}); return 1;");
    ASSERT_TRUE(pump_until([&] { return w.page("return window.answers.check ? 1 : 0") == 1; }));
    EXPECT_EQ(w.page("return window.answers.status.enabled"), false);
    // The status answer carries no 'ok' field at all, unlike the check answer, which has ok false
    // and a code.
    EXPECT_EQ(w.page("return 'ok' in window.answers.status"), false);
    EXPECT_EQ(w.page("return window.answers.check.code"), "NOT_CONFIGURED");
    EXPECT_EQ(w.page("return window.answers.check.ok"), false);
}

// The about page of the real front end, served by the real server in local
// mode, in the window with an updater whose manifest is a signed local file
// and whose package comes from the local HTTPS test server: the user checks,
// downloads, and the card ends at the verified package.
TEST_F(WindowTest, AboutPageCardChecksDownloadsAndVerifiesThroughTheWindow) {
    if (sodium_init() < 0) FAIL() << "libsodium";
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // A new key pair for each run: the updater is given the public half and trusts only what is
    // signed here.
    crypto_sign_keypair(pk, sk);
    auto base64 = [](const unsigned char* bytes, size_t n) {
        // The length includes the closing NUL, so the string is cut to its text afterwards. A
        // 32-byte key needs 45 bytes and ends as 44 characters.
        std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    };
    // A package of 4 KB sent in four parts half a second apart, so the card
    // shows the download running before it is verified.
    const std::string package(4096, 'p');
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(package.data()), package.size());
    std::string sha;
    for (unsigned char c : digest) {
        static const char* hex = "0123456789abcdef";
        // The high half of the byte comes first, so 0xa3 becomes "a3".
        sha += hex[c >> 4];
        sha += hex[c & 15];
    }
    mirvel::test::LocalWebServer site;
    site.put_slow("/pkg/mirvel-inventory", package, 1024, std::chrono::milliseconds(500));
    const std::string package_url = site.url("/pkg/mirvel-inventory");
    json manifest = {
        {"channel", "stable"},
        {"platforms",
         {{"linux",
           {{"version", "9.0.0"},
            {"build", 300000000000},
            {"notes_url", "https://example.invalid/notes"},
            {"artifacts", {{"executable", {{"url", package_url}, {"sha256", sha}, {"size", 4096}}}}}}}}}};
    // The signature covers the canonical bytes of the manifest without its signature field, so
    // they must be taken before that field is added.
    const std::string bytes = mirvel::canonical_json_bytes(manifest);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    manifest["signature"] = base64(sig, sizeof sig);
    const auto dir = mirvel::test::temp_dir("window-update-card");
    std::ofstream(dir / "manifest.json") << manifest.dump();

    UpdaterConfig c;
    c.manifest_url = "file://" + (dir / "manifest.json").string();
    c.public_key = base64(pk, sizeof pk);
    c.state_dir = dir / "state";
    c.backup_dir = dir / "backups";
    c.os_version = gnu_get_libc_version();
    UpdaterHooks h = default_updater_hooks();
    h.post_main = post_main;
    h.pause = [](std::chrono::milliseconds) {};
    const std::string ca = site.ca_file().string();
    // Still the real download code; the hook only adds the test server's certificate authority,
    // without which the HTTPS connection would not be accepted. The path is captured by value, as
    // the hook is kept by the updater.
    h.download = [ca](const std::string& url, const std::filesystem::path& file, int64_t max_bytes,
                      const std::function<void(int64_t, int64_t)>& progress, const std::atomic<bool>* cancel) {
        FetchOptions o;
        o.ca_file = ca;
        return download_to_file(url, file, o, progress, cancel, max_bytes);
    };
    // Opening a folder and quitting are replaced by stubs, so nothing the updater does can start a
    // file manager or end the test process.
    h.open_folder = [](const std::filesystem::path&) { return true; };
    h.quit = [] {};
    h.pid = ::getpid();
    Updater updater(c, h, std::make_unique<TaskQueue>());

    mirvel::test::TestServerOptions so;
    so.mode = "local";
    mirvel::test::TestServer server(so);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The startup token in the address signs the page in. Server and updater are declared earlier
    // and so outlive the window.
    Window w(nullptr, nullptr, &updater, base + "/#t=" + server.startup_token());
    ASSERT_TRUE(w.loaded());
    // Signing in goes on after the document is complete, so loaded() alone does not show it.
    ASSERT_TRUE(pump_until([&] { return w.page("return document.body.classList.contains('signed-in')") == true; }))
        << w.page("return document.body.innerText");
    w.page("location.hash = '#/about'; return 1;");

    // Put in front of each script so the card is looked up anew each time. It is null until the
    // about page is drawn, and the helpers below allow for that.
    const std::string card = "var card = document.querySelector('[data-role=\"update-card\"]');";
    // Finds a table row by its heading and returns the text beside it, or null when the card or
    // the row is missing, so it can be polled.
    auto cell = [&](const std::string& label) {
        return w.page(card + "var row = card && Array.prototype.find.call(card.querySelectorAll('tr'), function (r) {"
                             " return r.querySelector('th').textContent === '" + label + "'; });"
                             "return row ? row.querySelector('td').textContent : null;");
    };
    // Gives false for a button that is missing or disabled, so the test cannot press what a user
    // could not.
    auto click = [&](const std::string& act) {
        return w.page(card + "var b = card && card.querySelector('[data-act=\"" + act + "\"]');"
                             "if (!b || b.disabled) return false; b.click(); return true;");
    };
    ASSERT_TRUE(pump_until([&] {
        return w.page(card + "var b = card && card.querySelector('[data-act=\"check\"]'); return b ? b.textContent : null;") ==
               "检查更新";
    })) << w.page("return document.body.innerText");
    EXPECT_EQ(cell("检查结果"), "尚未检查");
    EXPECT_EQ(cell("后台下载"), "—");

    ASSERT_EQ(click("check"), true);
    ASSERT_TRUE(pump_until([&] { return cell("检查结果") == "发现新版本"; })) << cell("检查结果");
    // The build number does not fit in 32 bits, so it also shows that no step on the way to the
    // page cuts it short.
    EXPECT_EQ(cell("待安装版本"), "9.0.0（构建 300000000000）");

    ASSERT_EQ(click("download"), true);
    // The name is built with the same function as the product code uses, so the test does not fix
    // its format.
    const std::string file = package_file_name("9.0.0", 300000000000, package_url);
    bool saw_running = false;
    ASSERT_TRUE(pump_until(
        [&] {
            // The condition also keeps notes: each poll that sees the running text sets the flag,
            // as that state has passed when the wait ends. The parts, half a second apart, keep it
            // visible over many polls. The final size is 4096 / 1024 = 4.0 KB.
            const json line = cell("后台下载");
            if (line.is_string() && line.get<std::string>().rfind("正在后台下载 9.0.0（", 0) == 0) saw_running = true;
            return line == "已下载并校验：" + file + "（4.0 KB）";
        },
        std::chrono::seconds(30)))
        << cell("后台下载");
    EXPECT_TRUE(saw_running);
    EXPECT_EQ(w.page(card + "return card.querySelector('[data-act=\"download\"]').textContent"), "已下载");
    EXPECT_EQ(w.page(card + "return card.querySelector('[data-act=\"install\"]').disabled"), false);
    EXPECT_EQ(read_file(c.state_dir / "updates" / file), package);
    // One request in all: neither the check nor the verification may fetch the package again.
    EXPECT_EQ(site.hits("/pkg/mirvel-inventory"), 1);
}

// A shown toplevel other than `main` (the save dialog), or null.
GtkWindow* other_toplevel(GtkWindow* main) {
    GtkWindow* found = nullptr;
    // The caller owns the list but not the windows in it, so only the list is freed.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        // GTK may keep toplevels that are not shown, hence the mapped test; being transient for
        // the main window is what marks a window as its dialog.
        if (w != main && gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_window_get_transient_for(w) == main) found = w;
    }
    g_list_free(all);
    return found;
}

// The save dialogs of the real GTK file chooser hold the window. While one
// is open, a click on the page and a Return sent to the window by the X
// server (XTest, as a person's; the window given the focus as a window
// manager would on that click) reach nothing in the page: the click is
// lost and the Return goes to the dialog, which saves. Once it is closed,
// the same click and Return reach the page.
TEST_F(WindowTest, SaveDialogsAreModalToTheWindow) {
    // The window keeps only a plain pointer to these dialogs, so they are declared first and
    // destroyed last.
    const std::unique_ptr<ShellDialogs> native = native_dialogs();
    Window w(nullptr, nullptr, nullptr, "", native.get());
    ASSERT_TRUE(w.loaded());
    // A strip along the left edge: the dialog, centred on the window, leaves it free.
    w.page("document.body.insertAdjacentHTML('beforeend', '<button id=\"hit\" style=\"position:fixed;left:0;"
           "top:0;width:60px;height:100%\">hit</button>');"
           "document.getElementById('hit').addEventListener('click', function () { window.hits++; });"
           "document.addEventListener('keydown', function (e) { window.keys.push(e.key); });"
           "return 1;");
    // The export answers through a promise and the PDF through a callback. Both scripts put the
    // result into window.saveResult, so the steps below are the same for the two cases.
    const struct {
        const char* label;
        std::string start;  // opens the save dialog
        const char* file;
        const char* saved;  // the page's answer after the dialog saved
    } cases[] = {
        {"export",
         "window.webkit.messageHandlers.mirvelExport.postMessage({filename: 'modal.csv', content: 'x'})"
         ".then(function (r) { window.saveResult = r.code; }); return 1;",
         "modal.csv", "SAVED"},
        {"pdf",
         "window.mirvelPdfDone = function (r) { window.saveResult = r; };"
         "window.webkit.messageHandlers.mirvelPrintPdf.postMessage({filename: 'modal.pdf'}); return 1;",
         "modal.pdf", "ok"},
    };
    int ox = 0, oy = 0, vx = 0, vy = 0;
    GtkWidget* top = GTK_WIDGET(w.shell->window());
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(w.shell->web_view()), top, 0, 0, &vx, &vy));
    // Screen position of the window, plus the offset of the web view in it, plus a point in the
    // page: 30 is the middle of the 60 pixel strip, and 400 is well inside its height.
    const int click_x = ox + vx + 30, click_y = oy + vy + 400;
    const std::string click =
        "xdotool mousemove " + std::to_string(click_x) + " " + std::to_string(click_y) + " click 1 2>&1";
    // The focus change must be complete before the key is sent, which --sync waits for; the key
    // goes to whatever has the focus.
    const std::string key =
        "xdotool windowfocus --sync " + std::to_string(x11_window_id(w.shell->window())) + " key Return 2>&1";
    // Events reach the page through the web process: a script call after
    // them and a short pause let them land before the page is read.
    auto settle = [&] {
        w.page("return 1");
        pump_for(std::chrono::milliseconds(300));
    };
    for (const auto& c : cases) {
        // Both cases share one page, so counters and result start afresh. The button gets the
        // focus, so a Return that slipped through would show up both as a key and as a hit.
        w.page("window.hits = 0; window.keys = []; window.saveResult = null;"
               "document.getElementById('hit').focus(); return 1;");
        w.page(c.start);
        GtkWindow* dialog = nullptr;
        // The condition stores the dialog it finds, for the position and identity checks that
        // follow.
        ASSERT_TRUE(pump_until([&] { return (dialog = other_toplevel(w.shell->window())) != nullptr; })) << c.label;
        settle();
        int dx = 0, dy = 0, dw = 0, dh = 0;
        gtk_window_get_position(dialog, &dx, &dy);
        gtk_window_get_size(dialog, &dw, &dh);
        // A click on the dialog itself would not reach the page in any case, and the test would
        // then prove nothing.
        ASSERT_FALSE(click_x >= dx && click_x < dx + dw && click_y >= dy && click_y < dy + dh)
            << c.label << ": the dialog covers the button";

        EXPECT_EQ(run_command(click), "") << c.label;
        settle();
        EXPECT_EQ(w.page("return window.hits"), 0) << c.label;
        // The same dialog must still be open: the lost click may neither close nor replace it.
        EXPECT_EQ(other_toplevel(w.shell->window()), dialog) << c.label;
        EXPECT_TRUE(w.page("return window.saveResult").is_null()) << c.label;

        EXPECT_EQ(run_command(key), "") << c.label;
        ASSERT_TRUE(pump_until([&] { return w.page("return window.saveResult") == c.saved; })) << c.label;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(g_get_home_dir()) / c.file)) << c.label;
        settle();
        // The Return that saved the file must not be seen by the page as well, neither as a key
        // nor as a press of the focused button.
        EXPECT_EQ(w.page("return window.keys"), json::array()) << c.label;
        EXPECT_EQ(w.page("return window.hits"), 0) << c.label;

        // Without a dialog the same click and Return reach the page.
        EXPECT_EQ(run_command(click), "") << c.label;
        // The same coordinates now have to hit, which proves that the earlier click was held back
        // by the dialog and did not simply miss.
        ASSERT_TRUE(pump_until([&] { return w.page("return window.hits") == 1; })) << c.label;
        EXPECT_EQ(run_command(key), "") << c.label;
        ASSERT_TRUE(pump_until([&] { return w.page("return window.keys.length") == 1; })) << c.label;
        EXPECT_EQ(w.page("return window.keys"), json::array({"Enter"})) << c.label;
        EXPECT_TRUE(pump_until([&] { return w.page("return window.hits") == 2; })) << c.label;  // Return on the button
    }
}

// Window managers read the icon from _NET_WM_ICON: present, with a size they
// can use.
TEST_F(WindowTest, WindowIconIsSetForWindowManagers) {
    Window w;
    ASSERT_TRUE(w.loaded());
    // xprop asks the X server for the property, as a window manager would, so this checks what was
    // really published and not what GTK was told.
    const std::string out = run_command("xprop -id " + std::to_string(x11_window_id(w.shell->window())) + " _NET_WM_ICON");
    // xprop prints this text when a window lacks the property. Failure messages are cut to 200
    // characters, because the dump of an icon is very long.
    EXPECT_EQ(out.find("not found"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("Icon (192 x 192)"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("Icon (48 x 48)"), std::string::npos) << out.substr(0, 200);
}

// Last: it leaves the keyring locked.
TEST_F(WindowTest, LockedKeyringAnswersWithAFailureInTime) {
    ASSERT_TRUE(secret_service_available());
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    // The list only borrows the collection: freeing it leaves the object alone, and the reference
    // is given up at the end of the test.
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    ASSERT_FALSE(error) << error->message;
    // Confirms the lock first; with an open keyring the store below would succeed and show nothing
    // about the time limit.
    ASSERT_TRUE(secret_collection_get_locked(collection));

    // A locked keyring normally waits for a person to unlock it. The store is given 500 ms, after
    // which it has to report a failure by itself.
    LibsecretStore store(std::chrono::milliseconds(500));
    std::optional<SecretResult> result;
    const auto start = Clock::now();
    store.store("token", [&](SecretResult r) { result = r; });
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }, std::chrono::seconds(5)));
    // Tighter than the 5 seconds of the wait: the answer must come from the store's own limit,
    // with some room for a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result->status, SecretResult::Status::failed);
    // Lets late replies from the keyring arrive while the store and the result they may touch
    // still exist.
    pump_for(std::chrono::milliseconds(100));
    g_object_unref(collection);
    g_object_unref(service);
}

} // namespace
} // namespace mirvel::desktop::gtk
