#include "desktop/gtk/run_window.h"

#include <glib-unix.h>

#include <csignal>
#include <memory>

#include "core/log.h"
#include "desktop/gtk/gtk_shell.h"
#include "desktop/gtk/secret_store.h"
#include "desktop/shell_identity.h"

namespace mirvel::desktop::gtk {

namespace {

struct Session {
    const WindowRun* run = nullptr;
    GtkApplication* app = nullptr;
    std::unique_ptr<ShellDialogs> dialogs;
    std::unique_ptr<LibsecretStore> secrets;
    std::unique_ptr<GtkShell> shell;
    bool ending = false;

    void end() {
        if (ending) return;
        ending = true;
        if (shell && !shell->closed()) shell->close_unasked();
        g_application_quit(G_APPLICATION(app));
    }
};

void activate(GtkApplication* app, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (s->shell) return;
    s->dialogs = native_dialogs();
    if (secret_service_available()) s->secrets = std::make_unique<LibsecretStore>();
    ShellOptions o;
    o.start_url = s->run->url;
    o.title = s->run->title;
    o.dialogs = s->dialogs.get();
    o.secrets = s->secrets.get();
    s->shell = std::make_unique<GtkShell>(app, o);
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
    s.shell.reset();
    // Let WebKit finish tearing down its views before the process goes on.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(s.app);
    return 0;
}

} // namespace mirvel::desktop::gtk
