/*
 * Runs the desktop window from start to finish and returns once it has ended. run_window keeps one
 * Session on its stack and passes its address to the activate handler, the stop poll and the
 * signal handlers, so it must outlive them all. Activation builds the dialogs, secret store,
 * updater and shell in that order, then loads the page. A closed window, a stopped server, SIGINT,
 * SIGTERM and the updater's quit hook all lead to Session::end(), which makes g_application_run
 * return so that teardown can start.
 */
#include "desktop/gtk/run_window.h"

#include <gnu/libc-version.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "core/log.h"
#include "desktop/gtk/gtk_shell.h"
#include "desktop/gtk/secret_store.h"
#include "core/migrations.h"
#include "desktop/page_text.h"
#include "desktop/shell_identity.h"
#include "desktop/update_config.h"
#include "desktop/updater.h"

namespace mirvel::desktop::gtk {

void post_main(std::function<void()> task) {
    // The task is moved to the heap because it must survive until the main loop is idle; the
    // callback takes ownership, runs it once and frees it.
    g_idle_add(
        [](gpointer d) -> gboolean {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(d));
            (*f)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)));
}

namespace {

struct Session {
    const WindowRun* run = nullptr;
    GtkApplication* app = nullptr;
    std::unique_ptr<ShellDialogs> dialogs;
    std::unique_ptr<LibsecretStore> secrets;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<GtkShell> shell;
    bool ending = false;

    void end() {
        // Closing the shell can fire on_closed, which calls end() again, and the poll may call it
        // every 200 ms. The flag is set before closing, so later or nested calls return at once.
        if (ending) return;
        ending = true;
        if (shell && !shell->closed()) shell->close_unasked();
        g_application_quit(G_APPLICATION(app));
    }
};

std::unique_ptr<Updater> make_updater(Session* s) {
    const BundledUpdateSettings bundled = bundled_update_settings();
    UpdaterConfig c;
    c.manifest_url = bundled.manifest_url;
    c.channel = bundled.channel;
    c.public_key = bundled.public_key;
    c.state_dir = default_update_state_dir();
    c.backup_dir = s->run->backup_dir;
    c.os_version = gnu_get_libc_version();
    char exe[4096];
    // readlink adds no terminator, so the string is built from the returned length. On failure n
    // is -1 and executable keeps its default.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) c.executable = std::string(exe, static_cast<size_t>(n));
    c.home = g_get_home_dir();
    c.arguments = s->run->arguments;
    std::error_code ec;
    // The error_code overload yields an empty path instead of throwing, for example when the
    // working directory was deleted.
    c.working_dir = std::filesystem::current_path(ec);
    c.schema_version = target_schema_version();
    UpdaterHooks h = default_updater_hooks();
    h.post_main = post_main;
    h.pid = ::getpid();
    h.open_folder = [s](const std::filesystem::path& dir) {
        char* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
        if (!uri) return false;
        const bool ok = gtk_show_uri_on_window(s->shell ? s->shell->window() : nullptr, uri, GDK_CURRENT_TIME, nullptr);
        g_free(uri);
        return ok;
    };
    h.quit = [s] { s->end(); };
    return std::make_unique<Updater>(std::move(c), std::move(h), std::make_unique<TaskQueue>());
}

void activate(GtkApplication* app, gpointer data) {
    auto* s = static_cast<Session*>(data);
    // An application can be activated more than once; the existing window is kept.
    if (s->shell) return;
    s->dialogs = native_dialogs();
    if (secret_service_available()) s->secrets = std::make_unique<LibsecretStore>();
    ShellOptions o;
    o.start_url = s->run->url;
    o.title = s->run->title;
    o.dialogs = s->dialogs.get();
    o.secrets = s->secrets.get();
    s->updater = make_updater(s);
    o.update_messages = update_message_names();
    o.update_handler = [s](const std::string& name, const nlohmann::json& body) {
        // The updater is reset before the shell at shutdown, so a late page message finds null
        // here and is dropped.
        if (!s->updater) return;
        handle_update_message(*s->updater, name, body, [s](const std::string& script) {
            if (s->shell && !s->shell->closed()) s->shell->run_page_script(script);
        });
    };
    s->shell = std::make_unique<GtkShell>(app, o);
    s->updater->note_launch();
    s->updater->start(health_base(s->run->url));
    s->shell->on_closed = [s] { s->end(); };
    s->shell->start();
}

} // namespace

bool display_available() { return gtk_init_check(nullptr, nullptr); }

int run_window(const WindowRun& run) {
    Session s;
    s.run = &run;
    s.app = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(s.app, "activate", G_CALLBACK(activate), &s);
    const guint poll = g_timeout_add(200, [](gpointer d) -> gboolean {
        auto* s = static_cast<Session*>(d);
        if (!s->run->keep_running || s->run->keep_running()) return G_SOURCE_CONTINUE;
        log_message(LogLevel::INFO, "服务已停止，关闭窗口");
        s->end();
        // The source stays installed even after end(), so its id is still valid for
        // g_source_remove after the loop.
        return G_SOURCE_CONTINUE;
    }, &s);
    auto on_signal = [](gpointer d) -> gboolean {
        static_cast<Session*>(d)->end();
        return G_SOURCE_CONTINUE;
    };
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, &s);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &s);
    g_application_run(G_APPLICATION(s.app), 0, nullptr);
    g_source_remove(poll);
    g_source_remove(sigint);
    g_source_remove(sigterm);
    s.updater.reset();  // its queue and downloads end before the window goes
    s.shell.reset();
    // Let WebKit finish tearing down its views before the process goes on.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(s.app);
    return 0;
}

} // namespace mirvel::desktop::gtk
