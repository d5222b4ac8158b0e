/*
 * Implements the desktop window on GTK 3 and WebKitGTK: one web view with a menu bar, tied to the
 * server's origin. Script messages pass an origin check, go to the Dispatcher as JSON, and come
 * back as ShellHost calls for dialogs, printing and page scripts. start() first asks whether this
 * version is still supported and loads either the application or a block page. Much of the work
 * ends in later signal callbacks, so objects are kept by explicit references until then.
 * Destroying the window nulls window_ and view_, which later calls test before acting.
 */
#include "desktop/gtk/gtk_shell.h"

#include <gtk/gtkunixprint.h>

#include "core/log.h"
#include "desktop/min_version.h"
#include "desktop/page_text.h"
#include "desktop/shell_identity.h"
#include "server/resources.h"

namespace mirvel::desktop::gtk {

namespace {

constexpr const char* kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// GTK passes a handler nothing but a raw pointer, so the connections below hand over the shell as
// user data and get it back here.
GtkShell* self(gpointer data) { return static_cast<GtkShell*>(data); }

std::string json_text(JSCValue* value) {
    // An undefined value has no JSON form; "null" lets the caller parse it like any other message.
    if (!value || jsc_value_is_undefined(value)) return "null";
    char* text = jsc_value_to_json(value, 0);
    std::string out = text ? text : "null";
    g_free(text);
    return out;
}

nlohmann::json to_json(JSCValue* value) {
    // Parsing with exceptions off yields a discarded value on bad text. That becomes a JSON null,
    // which the Dispatcher treats as a body without members.
    nlohmann::json v = nlohmann::json::parse(json_text(value), nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}

// Decodes an image compiled into the program. The caller owns the returned reference; null means
// the resource is missing or did not decode.
GdkPixbuf* embedded_image(const char* path) {
    resources::Resource r;
    if (!resources::find(path, r)) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(r.data.data()), r.data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The pixbuf belongs to the loader, so it needs a reference of its own before the loader
        // is released.
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        // A loader has to be closed before its last reference goes, after a failed write as well.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// The window's icon in the sizes window managers pick from. GTK 3 leaves an
// image as large as 512 px out of _NET_WM_ICON altogether.
GList* window_icons() {
    GList* icons = nullptr;
    for (const char* path : {"/icons/pwa-192x192.png", "/favicon-48.png", "/favicon-32.png", "/favicon-16.png"}) {
        // Images that are missing are skipped, so the list may be shorter than the array or empty
        // (null).
        if (GdkPixbuf* icon = embedded_image(path)) icons = g_list_append(icons, icon);
    }
    return icons;
}

// Picks the download folder, then documents, then the home directory. An entry that is unset or is
// not an existing directory is passed over; the error_code form keeps an unreadable path from
// throwing.
std::filesystem::path open_folder() {
    for (GUserDirectory d : {G_USER_DIRECTORY_DOWNLOAD, G_USER_DIRECTORY_DOCUMENTS}) {
        const char* dir = g_get_user_special_dir(d);
        std::error_code ec;
        if (dir && *dir && std::filesystem::is_directory(dir, ec)) return dir;
    }
    return g_get_home_dir();
}

// Builds a GTK page setup from sizes in points, with the same margin on all four sides. The caller
// owns the result and releases it once the print operation has taken its own reference.
GtkPageSetup* page_setup_for(const PageSetup& s) {
    GtkPageSetup* ps = gtk_page_setup_new();
    // The size is given as width by height as they stand in the setup; landscape is expressed by
    // the orientation below, not by swapping the two.
    GtkPaperSize* size = gtk_paper_size_new_custom("mirvel-custom", "自定义", s.width_pt, s.height_pt, GTK_UNIT_POINTS);
    // Not the ..._and_default_margins variant: it would reset the margins.
    gtk_page_setup_set_paper_size(ps, size);
    gtk_paper_size_free(size);
    gtk_page_setup_set_orientation(ps, s.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_top_margin(ps, s.margin_pt, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(ps, s.margin_pt, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(ps, s.margin_pt, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(ps, s.margin_pt, GTK_UNIT_POINTS);
    return ps;
}

// Enumeration callback: returning TRUE stops at the first match. A virtual printer that accepts
// PDF is GTK's print-to-file backend, which needs no real device.
gboolean find_pdf_printer(GtkPrinter* printer, gpointer data) {
    if (gtk_printer_is_virtual(printer) && gtk_printer_accepts_pdf(printer)) {
        *static_cast<std::string*>(data) = gtk_printer_get_name(printer);
        return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------- dialogs

class NativeDialogs : public ShellDialogs {
public:
    // Calls `done` with true only for the exit button. Cancel, Escape and closing the dialog all
    // give some other response and count as staying.
    void confirm_exit(GtkWindow* parent, std::function<void(bool)> done) override {
        GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                              "还有未保存的内容");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "现在退出会丢失当前录入或尚未提交的修改。");
        gtk_dialog_add_button(GTK_DIALOG(d), "取消", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), "退出", GTK_RESPONSE_ACCEPT);
        // Enter picks cancel, so a stray key press cannot discard input.
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        // A signal carries one raw pointer, so the callback moves to the heap. The response
        // handler deletes it after its single use.
        auto* cb = new std::function<void(bool)>(std::move(done));
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(bool)>*>(data);
                             // The dialog goes first: the callback may destroy the parent window,
                             // and should not do so under an open dialog.
                             gtk_widget_destroy(GTK_WIDGET(dialog));
                             (*f)(response == GTK_RESPONSE_ACCEPT);
                             delete f;
                         }),
                         cb);
        gtk_widget_show(d);
    }

    void choose_save_path(GtkWindow* parent, const std::string& name,
                          std::function<void(std::optional<std::filesystem::path>)> done) override {
        // A native chooser is a plain object that GTK does not own, unlike a widget dialog. The
        // reference from this call lives until the response handler drops it.
        GtkFileChooserNative* n =
            gtk_file_chooser_native_new("保存", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
        // Native dialogs are not modal unless told: the page must take no click or key meanwhile.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
        // The saving code renames over the target without asking, so this question is the user's
        // one chance to keep an existing file.
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        gtk_file_chooser_set_create_folders(fc, TRUE);
        gtk_file_chooser_set_current_folder(fc, open_folder().c_str());
        gtk_file_chooser_set_current_name(fc, name.c_str());
        auto* cb = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
        g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
                             std::optional<std::filesystem::path> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // The name is a newly allocated string and may be null for a
                                 // choice without a local path; `chosen` then stays empty, as on
                                 // cancel.
                                 if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                     chosen = std::filesystem::path(file);
                                     g_free(file);
                                 }
                             }
                             // Released before the callback runs, which may open an alert or start
                             // a print of its own.
                             g_object_unref(dialog);
                             (*f)(chosen);
                             delete f;
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    }

    void choose_open_files(GtkWindow* parent, const OpenFilesRequest& request,
                           std::function<void(std::vector<std::filesystem::path>)> done) override {
        GtkFileChooserNative* n =
            gtk_file_chooser_native_new("选择文件", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "打开", "取消");
        GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
        gtk_file_chooser_set_select_multiple(fc, request.multiple);
        gtk_file_chooser_set_current_folder(fc, request.folder.c_str());
        // The filter starts with a floating reference that the chooser takes over in add_filter,
        // so it is not released here. Its name pattern and MIME type are alternatives: a file
        // matching either one is shown.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Excel 工作簿 (*.xlsx)");
        gtk_file_filter_add_pattern(filter, request.pattern.c_str());
        gtk_file_filter_add_mime_type(filter, request.mime_type.c_str());
        gtk_file_chooser_add_filter(fc, filter);  // the only filter: no other file types
        // Same one-shot ownership as in the save dialog: created here, deleted after the response.
        // Any response but accept delivers an empty list.
        auto* cb = new std::function<void(std::vector<std::filesystem::path>)>(std::move(done));
        g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(data);
                             std::vector<std::filesystem::path> files;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                 for (GSList* l = list; l; l = l->next) {
                                     files.emplace_back(static_cast<char*>(l->data));
                                     // Both the strings and the list cells belong to the caller,
                                     // hence the two separate frees.
                                     g_free(l->data);
                                 }
                                 g_slist_free(list);
                             }
                             g_object_unref(dialog);
                             (*f)(files);
                             delete f;
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    }

    void alert(GtkWindow* parent, const std::string& message, const std::string& detail) override {
        // The text is passed through "%s" because GTK treats this argument as a printf format: a
        // file name with a percent sign would otherwise be read as a conversion.
        GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                              message.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", detail.c_str());
        gtk_dialog_add_button(GTK_DIALOG(d), "好", GTK_RESPONSE_OK);
        // Nobody waits for the answer, so any response simply destroys the dialog.
        g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(d);
    }
};

// One PDF print: "failed" (if any) comes before "finished"; `done` runs once.
struct PdfJob {
    std::function<void(bool)> done;
    bool failed = false;
};

} // namespace

std::unique_ptr<ShellDialogs> native_dialogs() { return std::make_unique<NativeDialogs>(); }

std::string pdf_printer_name() {
    std::string name;
    // The final TRUE makes GTK wait until the enumeration is over, which is why passing the
    // address of a local string works. The name stays empty when no printer matches.
    gtk_enumerate_printers(find_pdf_printer, &name, nullptr, TRUE);
    return name;
}

// ------------------------------------------------------------------ shell

GtkShell::GtkShell(GtkApplication* app, ShellOptions options)
    : app_(app), options_(std::move(options)), dispatcher_(*this, options_.secrets) {
    // Computed once from the start address; messages and navigation are later compared with this
    // value.
    local_origin_ = url_origin(options_.start_url);
    if (!options_.health_fetch) options_.health_fetch = local_json_fetch();
    dispatcher_.on_dirty_change = [this](bool dirty) { dirty_changed(dirty); };
    // The message names and the handler must be set before build_window, because register_messages
    // reads the dispatcher's lists there and registers each name once.
    dispatcher_.update_messages = options_.update_messages;
    dispatcher_.update_handler = options_.update_handler;
    // Starts empty and is replaced by the user's choices after a confirmed print. The shell owns
    // it until the destructor.
    print_settings_ = gtk_print_settings_new();
    build_window(app);
}

GtkShell::~GtkShell() {
    if (window_) {
        // Destroying the window runs on_destroy within this call, while the members it uses still
        // exist. A window that is already closed has set window_ to null and is not destroyed
        // twice.
        closing_ = true;
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (print_settings_) g_object_unref(print_settings_);
}

void GtkShell::build_window(GtkApplication* app) {
    // Without an application object a plain top-level window is made; logout inhibition, which
    // needs the application, is then left out.
    window_ = app ? GTK_WINDOW(gtk_application_window_new(app)) : GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, 1280, 840);
    GdkGeometry hints{};
    hints.min_width = 960;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GList* icons = window_icons()) {
        gtk_window_set_icon_list(window_, icons);
        // The window keeps its own references to the icons, so both the list and the references
        // from embedded_image are released here.
        g_list_free_full(icons, g_object_unref);
    }
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel_);
    // The window now holds the group. accel_ remains as a borrowed pointer, which build_menu_bar
    // uses below.
    g_object_unref(accel_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The content manager can be given to a view only at construction, hence g_object_new instead
    // of a plain constructor. The view takes its own reference, so the local one is dropped next.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Done before start() loads anything, so the page finds its message handlers from its first
    // script on.
    register_messages();

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) {
                         // Returning TRUE keeps the window open; FALSE lets GTK destroy it.
                         return self(d)->on_delete_event();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) { self(d)->on_destroy(); }), this);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer d) { return self(d)->on_decide_policy(decision, type); }),
                     this);
    g_signal_connect(view_, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* r, gpointer d) {
                         return self(d)->on_file_chooser(r);
                     }),
                     this);
    // No pop-up windows: a target="_blank" link arrives as a new-window
    // policy decision instead.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                         return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

// Builds the menus from a table. An entry with a null id is a separator, a key of 0 means no
// shortcut, and a null label is filled in from the program's title.
GtkWidget* GtkShell::build_menu_bar() {
    struct Item {
        const char* id;
        const char* label;
        guint key;
        GdkModifierType mods;
    };
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    // Each id must be one that menu_action knows, since an unknown one is silently ignored there.
    const std::vector<std::pair<const char*, std::vector<Item>>> menus = {
        {"文件", {{"print", "打印…", GDK_KEY_p, ctrl}, {nullptr, nullptr, 0, ctrl}, {"quit", "退出", GDK_KEY_q, ctrl}}},
        {"编辑",
         {{"undo", "撤销", GDK_KEY_z, ctrl},
          {"redo", "重做", GDK_KEY_z, ctrl_shift},
          {nullptr, nullptr, 0, ctrl},
          {"cut", "剪切", GDK_KEY_x, ctrl},
          {"copy", "复制", GDK_KEY_c, ctrl},
          {"paste", "粘贴", GDK_KEY_v, ctrl},
          {"select-all", "全选", GDK_KEY_a, ctrl}}},
        {"窗口", {{"minimize", "最小化", GDK_KEY_m, ctrl}, {"close", "关闭", GDK_KEY_w, ctrl}}},
        {"帮助", {{"about", nullptr, 0, ctrl}}},
    };
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& [title, items] : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(title);
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
        for (const Item& it : items) {
            if (!it.id) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            const std::string label = it.label ? it.label : std::string("关于 ") + options_.title;
            GtkWidget* mi = gtk_menu_item_new_with_label(label.c_str());
            // The item owns a copy of the id and frees it with itself, so the handler does not
            // depend on the table, which is gone when this function returns.
            g_object_set_data_full(G_OBJECT(mi), "mirvel-id", g_strdup(it.id), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer d) {
                                 self(d)->menu_action(static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(item), "mirvel-id")));
                             }),
                             this);
            // The shortcut activates the same signal as a click, so both take the path through
            // menu_action.
            if (it.key) gtk_widget_add_accelerator(mi, "activate", accel_, it.key, it.mods, GTK_ACCEL_VISIBLE);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

void GtkShell::menu_action(const std::string& id) {
    // After the window's destruction there is nothing left to act on.
    if (!view_) return;
    // Printing from the menu gives no page setup, unlike a print message that names a paper.
    if (id == "print") return print(std::nullopt);
    // Both go through request_close and so ask first when there is unsaved input.
    if (id == "quit" || id == "close") return request_close();
    if (id == "minimize") return gtk_window_iconify(window_);
    if (id == "about") return show_about();
    static const std::pair<const char*, const char*> editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [name, command] : editing) {
        // WebKit applies the command to whatever has the focus in the page.
        if (id == name) webkit_web_view_execute_editing_command(view_, command);
    }
}

void GtkShell::show_about() {
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(a, options_.title.c_str());
    gtk_about_dialog_set_version(a, shell_version().c_str());
    gtk_about_dialog_set_comments(a, ("构建 " + std::to_string(shell_build())).c_str());
    if (GdkPixbuf* icon = embedded_image("/icons/pwa-512x512.png")) {
        // Scaling returns a new image. The dialog takes its own reference to the logo, so the
        // small and the large image are both released afterwards.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(icon, 128, 128, GDK_INTERP_BILINEAR);
        gtk_about_dialog_set_logo(a, small);
        g_object_unref(small);
        g_object_unref(icon);
    }
    gtk_window_set_transient_for(GTK_WINDOW(about), window_);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
}

namespace {

// User data of one message connection. The signal callback is not told which name it fired for, so
// each connection carries its own copy of the name beside the shell.
struct Channel {
    GtkShell* shell;
    std::string name;
};

// Runs when the connection goes away, so each Channel lives exactly as long as its handler.
void free_channel(gpointer data, GClosure*) { delete static_cast<Channel*>(data); }

} // namespace

void GtkShell::register_messages() {
    WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(view_);
    for (const std::string& name : dispatcher_.plain_messages()) {
        // The name is the signal's detail, so a connection receives only its own message. It is
        // connected before the handler is registered: from registration on the page could post,
        // and a message without a listener would be lost.
        const std::string signal = "script-message-received::" + name;
        g_signal_connect_data(m, signal.c_str(),
                              G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                                  auto* c = static_cast<Channel*>(d);
                                  c->shell->on_message(c->name, webkit_javascript_result_get_js_value(r));
                              }),
                              new Channel{this, name}, free_channel, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler(m, name.c_str());
        registered_.push_back(name);
    }
    for (const std::string& name : dispatcher_.reply_messages()) {
        // The reply variant uses a different signal and gives the page a promise, which
        // on_message_with_reply has to settle.
        const std::string signal = "script-message-with-reply-received::" + name;
        g_signal_connect_data(m, signal.c_str(),
                              G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                                             gpointer d) -> gboolean {
                                  auto* c = static_cast<Channel*>(d);
                                  return c->shell->on_message_with_reply(c->name, v, reply);
                              }),
                              new Channel{this, name}, free_channel, GConnectFlags(0));
        // The null world name registers the handler in the page's own script world, where its code
        // can reach it.
        webkit_user_content_manager_register_script_message_handler_with_reply(m, name.c_str(), nullptr);
        registered_.push_back(name);
    }
}

// Decides whether script messages are accepted, by the address the view shows now and not by where
// the message claims to come from. While the block page is up the answer is no.
bool GtkShell::from_local_origin() const {
    if (!view_ || blocked_) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    // The address is null before the first load. An empty start origin is ruled out explicitly, or
    // it would match any address whose origin also comes out empty.
    return uri && !local_origin_.empty() && url_origin(uri) == local_origin_;
}

void GtkShell::on_message(const std::string& name, JSCValue* value) {
    // A message without a reply is dropped silently; the page has no promise to reject.
    if (!from_local_origin()) return;
    dispatcher_.post(name, to_json(value));
}

gboolean GtkShell::on_message_with_reply(const std::string& name, JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!from_local_origin()) {
        // TRUE tells WebKit that the message was handled, here by an immediate error.
        webkit_script_message_reply_return_error_message(reply, "拒绝来自其他来源的消息");
        return TRUE;
    }
    // The reply may come later (dialogs, the keyring): keep it alive until then.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    // Building the reply value needs the script context, and the message value it came from may be
    // gone by then.
    g_object_ref(context);
    // The two callbacks are separate copies, so they share this flag through a pointer. The first
    // answer wins; a second one would use a reply already released.
    auto answered = std::make_shared<bool>(false);
    // Gives back both references taken above. It must run once, after the reply was sent, which
    // the flag ensures.
    auto release = [reply, context]() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    // One of the callbacks may run inside this call, or much later when a dialog closes.
    dispatcher_.post_with_reply(
        name, to_json(value),
        [reply, context, answered, release](const nlohmann::json& out) {
            if (*answered) return;
            *answered = true;
            // The JSON is turned into a script value in the page's own context. The reply is sent
            // before the local reference to it is dropped.
            JSCValue* v = jsc_value_new_from_json(context, out.dump().c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            release();
        },
        [reply, answered, release](const std::string& error) {
            if (*answered) return;
            *answered = true;
            webkit_script_message_reply_return_error_message(reply, error.c_str());
            release();
        });
    return TRUE;
}

// ------------------------------------------------------ start and the block

bool GtkShell::check_minimum_and_maybe_block() {
    const MinVersionCheck check = check_min_supported_version(health_base(options_.start_url), options_.health_fetch);
    if (!check.blocked) {
        // The flag is cleared here because the check also runs from the block page, after the
        // server or the program may have changed.
        blocked_ = false;
        return false;
    }
    log_message(LogLevel::WARN,
                "[mirvel] 当前版本 " + check.current + " 低于服务端最低支持版本 " + check.minimum + "，已阻断进入");
    show_block_page(check.current, check.minimum);
    return true;
}

void GtkShell::show_block_page(const std::string& current, const std::string& minimum) {
    // Set before loading, so messages are refused and local navigation is checked again from this
    // point on.
    blocked_ = true;
    const std::string html = block_page_html(current, minimum, options_.start_url);
    // The null base address makes the page load as about:blank, which on_decide_policy lets
    // through.
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void GtkShell::start() {
    // When blocked, the block page is already loading and the application must not replace it.
    if (check_minimum_and_maybe_block()) return;
    webkit_web_view_load_uri(view_, options_.start_url.c_str());
}

gboolean GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Has to come first: a response decision is not a navigation decision, and the cast below
    // would be wrong for it. FALSE leaves the choice to WebKit.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const bool local = !local_origin_.empty() && url_origin(uri) == local_origin_;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window is ever opened. A link to the server loads in this view, a web link
        // goes to the user's browser, and any other scheme is dropped.
        webkit_policy_decision_ignore(decision);
        if (local) {
            webkit_web_view_load_uri(view_, uri.c_str());
        } else if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) {
            gtk_show_uri_on_window(window_, uri.c_str(), GDK_CURRENT_TIME, nullptr);
        }
        return TRUE;
    }
    // Subframes keep WebKit's own handling; the block page loads as about:blank.
    if (uri.rfind("about:", 0) == 0) return FALSE;
    if (!local) {
        // The view stays on the server's origin. Web and mail links are handed to the desktop,
        // other schemes go nowhere.
        webkit_policy_decision_ignore(decision);
        if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0 || uri.rfind("mailto:", 0) == 0) {
            gtk_show_uri_on_window(window_, uri.c_str(), GDK_CURRENT_TIME, nullptr);
        }
        return TRUE;
    }
    if (blocked_) {
        // "已升级，重新进入" (or any reload) asks the server again.
        webkit_policy_decision_ignore(decision);
        // When the check passes, blocked_ is false again. The load started here therefore arrives
        // as a new decision, skips this branch and is allowed, so it does not loop.
        if (!check_minimum_and_maybe_block()) webkit_web_view_load_uri(view_, uri.c_str());
        return TRUE;
    }
    return FALSE;
}

gboolean GtkShell::on_file_chooser(WebKitFileChooserRequest* request) {
    OpenFilesRequest r;
    r.multiple = webkit_file_chooser_request_get_select_multiple(request);
    r.pattern = "*.xlsx";
    r.mime_type = kXlsxMime;
    r.folder = open_folder();
    // The dialog answers after this handler has returned, so the request needs a reference until
    // then. The callback drops it on either outcome.
    g_object_ref(request);
    options_.dialogs->choose_open_files(window_, r, [request](std::vector<std::filesystem::path> files) {
        if (files.empty()) {
            webkit_file_chooser_request_cancel(request);
        } else {
            std::vector<const gchar*> names;
            for (const auto& f : files) names.push_back(f.c_str());
            // WebKit expects a null-terminated array. The entries point into `files`, which lives
            // until the end of the callback, past the call that reads them.
            names.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, names.data());
        }
        g_object_unref(request);
    });
    // TRUE keeps WebKit from opening its own chooser as well.
    return TRUE;
}

// ---------------------------------------------------------------- closing

void GtkShell::dirty_changed(bool dirty) {
    if (!app_ || !window_) return;
    // The cookie doubles as the state: 0 means no inhibition is held. Testing it keeps a second
    // request from overwriting a cookie that still has to be given back.
    if (dirty && inhibit_cookie_ == 0) {
        inhibit_cookie_ = gtk_application_inhibit(app_, window_, GTK_APPLICATION_INHIBIT_LOGOUT, "还有未保存的内容");
    } else if (!dirty && inhibit_cookie_ != 0) {
        gtk_application_uninhibit(app_, inhibit_cookie_);
        inhibit_cookie_ = 0;
    }
}

gboolean GtkShell::on_delete_event() {
    // A close already decided, or a page without unsaved input, goes through. Otherwise the event
    // is stopped and the question asked; a confirmed exit then destroys the window directly,
    // without another delete event.
    if (closing_ || !dispatcher_.dirty()) return FALSE;
    request_close();
    return TRUE;
}

void GtkShell::request_close() {
    // confirming_ keeps a second close request, for example the shortcut pressed again, from
    // stacking another dialog.
    if (!window_ || confirming_) return;
    if (!dispatcher_.dirty()) return close_unasked();
    confirming_ = true;
    options_.dialogs->confirm_exit(window_, [this](bool quit) {
        // Reset on both answers, or a cancelled exit could never be asked for again.
        confirming_ = false;
        if (!quit) return;
        // Clearing the flag runs dirty_changed while the window still exists, which lifts the
        // logout inhibition before closing.
        dispatcher_.clear_dirty();
        close_unasked();
    });
}

// Closes without a question. The rest of the teardown happens in on_destroy, which the destroy
// call runs.
void GtkShell::close_unasked() {
    if (!window_) return;
    closing_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkShell::on_destroy() {
    // Lifts an inhibition still held when the window goes by a path that did not clear the dirty
    // flag, such as the destructor.
    if (inhibit_cookie_ && app_) gtk_application_uninhibit(app_, inhibit_cookie_);
    inhibit_cookie_ = 0;
    // GTK is tearing these widgets down, so the pointers are dropped before on_closed runs: a
    // listener that calls back into the shell meets the null checks.
    window_ = nullptr;
    view_ = nullptr;
    if (on_closed) on_closed();
}

// ----------------------------------------------------------- ShellHost

void GtkShell::choose_save_path(const std::string& proposed_name,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
    // With no window to attach a dialog to, the caller gets the same answer as for a cancelled
    // one.
    if (!window_) return done(std::nullopt);
    options_.dialogs->choose_save_path(window_, proposed_name, std::move(done));
}

// The caller owns the copy. Print operations work on copies so that one job's settings, such as
// the PDF output file, do not stay in print_settings_.
GtkPrintSettings* GtkShell::settings_copy() const { return gtk_print_settings_copy(print_settings_); }

void GtkShell::print(const std::optional<PageSetup>& setup) {
    if (!view_) return print_failure_alert("页面尚未加载完成，请稍后重试。");
    WebKitPrintOperation* op = webkit_print_operation_new(view_);
    GtkPrintSettings* settings = settings_copy();
    // Without a setup the operation keeps its default page and the scale from the remembered
    // settings.
    if (setup) {
        GtkPageSetup* ps = page_setup_for(*setup);
        webkit_print_operation_set_page_setup(op, ps);
        g_object_unref(ps);
        // GTK takes the scale in percent: a setup scale of 0.85 becomes 85.
        gtk_print_settings_set_scale(settings, setup->scale * 100.0);
    }
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    // Returns once the dialog is answered, and has by then started the print if the user confirmed
    // it.
    const WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(op, window_);
    if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
        // The printer and the user's choices carry over to the next print.
        GtkPrintSettings* chosen = webkit_print_operation_get_print_settings(op);
        if (chosen) {
            g_object_unref(print_settings_);
            print_settings_ = gtk_print_settings_copy(chosen);
        }
    }
    // A confirmed print goes on after this function returns, so the operation keeps its reference
    // until "finished". A cancelled one never sends that signal and is released on the next line
    // instead.
    g_signal_connect(op, "finished", G_CALLBACK(g_object_unref), nullptr);
    if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) g_object_unref(op);
}

void GtkShell::print_pdf(const std::optional<PageSetup>& setup, const std::filesystem::path& file,
                         std::function<void(bool ok)> done) {
    // A closed window and a system without a PDF printer end the same way: `done` gets false at
    // once and no file is made.
    const std::string printer = view_ ? pdf_printer_name() : std::string();
    if (printer.empty()) return done(false);
    // The output setting takes a file URI, not a path. The conversion fails, giving null, for a
    // path that is not absolute.
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return done(false);
    WebKitPrintOperation* op = webkit_print_operation_new(view_);
    GtkPrintSettings* settings = settings_copy();
    // Printer, format and output together stand in for what a user would pick in the dialog, so
    // the job runs without one.
    gtk_print_settings_set_printer(settings, printer.c_str());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    if (setup) {
        GtkPageSetup* ps = page_setup_for(*setup);
        webkit_print_operation_set_page_setup(op, ps);
        g_object_unref(ps);
        gtk_print_settings_set_scale(settings, setup->scale * 100.0);
    }
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    // Shared by the two signal handlers below and deleted in "finished", which comes last for
    // success and failure alike.
    auto* job = new PdfJob{std::move(done)};
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer d) {
                         // Only records the failure. Reporting it here would free the job before
                         // "finished" uses it.
                         static_cast<PdfJob*>(d)->failed = true;
                     }),
                     job);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer d) {
                         auto* j = static_cast<PdfJob*>(d);
                         // The callback and result are taken out first, so that the job and the
                         // operation are released before the callback runs. It may rename the file
                         // or run page scripts, and needs neither of them.
                         auto finish = std::move(j->done);
                         const bool ok = !j->failed;
                         delete j;
                         g_object_unref(o);
                         if (finish) finish(ok);
                     }),
                     job);
    webkit_print_operation_print(op);
}

void GtkShell::print_failure_alert(const std::string& detail) {
    // An empty reason is replaced by a general one so that the alert always has a detail line.
    options_.dialogs->alert(window_, "打印无法开始", detail.empty() ? "打印参数无效。" : detail);
}

void GtkShell::run_page_script(const std::string& script) {
    // A dialog or print may end after the window is closed; its script is then dropped.
    if (!view_) return;
    // Length -1 means the text ends at its null byte. With no callback given, the script's result
    // and errors are not looked at.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace mirvel::desktop::gtk
