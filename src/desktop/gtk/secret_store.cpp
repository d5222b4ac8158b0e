/*
 * Keeps one token in the desktop keyring through libsecret's asynchronous calls, and tells whether
 * a Secret Service can be reached. Lookup, store and clear share one shape: start_call arms a time
 * limit, the library call gets the same Call through its user data, and whichever finishes first
 * hands a SecretResult to the caller's callback. Both routes hold their own CallRef, so the Call
 * lives until the later one is through. Answers are delivered by the GLib main loop, so a loop has
 * to run for them to arrive.
 */
#include "desktop/gtk/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

#include "desktop/shell_identity.h"

namespace mirvel::desktop::gtk {

namespace {

const SecretSchema* schema() {
    // DONT_MATCH_NAME makes searches compare the attributes alone and ignore the schema name. The
    // entry with a null name ends the attribute list.
    static const SecretSchema s = {"cn.mirvel.Inventory.LocalRemember",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// One call: answered by the library's callback or by the time limit,
// whichever comes first; the other finds it answered.
struct Call {
    std::function<void(SecretResult)> done;
    GCancellable* cancellable = g_cancellable_new();
    // Source id of the running time limit, 0 once it has fired or been removed.
    guint timer = 0;
    bool answered = false;

    ~Call() { g_object_unref(cancellable); }
    // Sets answered and moves the callback out before calling it, so a second answer, even one
    // made from inside the callback, returns at the first line. Removing the timer also frees the
    // timer's CallRef; the caller of answer still holds its own, which keeps this object alive to
    // the end.
    void answer(SecretResult r) {
        if (answered) return;
        answered = true;
        if (timer) g_source_remove(timer);
        timer = 0;
        auto f = std::move(done);
        if (f) f(std::move(r));
    }
};

using CallRef = std::shared_ptr<Call>;

CallRef start_call(std::function<void(SecretResult)> done, std::chrono::milliseconds limit) {
    auto call = std::make_shared<Call>();
    call->done = std::move(done);
    // The destroy function frees the heap CallRef both when the timer fires and when answer
    // removes it. The default limit of 15 s arrives here as 15000 ms.
    call->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
            auto* ref = static_cast<CallRef*>(data);
            (*ref)->timer = 0;
            // Cancelling ends the pending library call, whose callback still runs later to free
            // its CallRef; its answer is then ignored. The timer id is cleared first because this
            // source ends itself with G_SOURCE_REMOVE.
            g_cancellable_cancel((*ref)->cancellable);
            SecretResult r;
            r.status = SecretResult::Status::failed;
            r.code = G_IO_ERROR_TIMED_OUT;
            (*ref)->answer(r);
            return G_SOURCE_REMOVE;
        },
        new CallRef(call), [](gpointer data) { delete static_cast<CallRef*>(data); });
    return call;
}

// Takes ownership of the error and frees it. The code is -1 when a call failed without giving an
// error.
SecretResult failure(GError* error) {
    SecretResult r;
    r.status = SecretResult::Status::failed;
    r.code = error ? error->code : -1;
    if (error) g_error_free(error);
    return r;
}

} // namespace

void LibsecretStore::lookup(std::function<void(SecretResult)> done) {
    CallRef call = start_call(std::move(done), limit_);
    secret_password_lookup(
        schema(), call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Takes back the CallRef allocated for this call, so each return below frees it.
            std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
            GError* error = nullptr;
            gchar* value = secret_password_lookup_finish(result, &error);
            if (error) return (*ref)->answer(failure(error));
            SecretResult r;
            // A null value without an error means that no item matched, which is an answer and not
            // a failure.
            r.status = value ? SecretResult::Status::ok : SecretResult::Status::not_found;
            if (value) {
                r.value = value;
                secret_password_free(value);
            }
            (*ref)->answer(std::move(r));
        },
        new CallRef(call), "service", kKeychainService, "account", kKeychainAccount, nullptr);
}

void LibsecretStore::store(const std::string& secret, std::function<void(SecretResult)> done) {
    CallRef call = start_call(std::move(done), limit_);
    const std::string label = std::string(kProductTitle) + " 本机免输";
    // An item with the same service and account is updated, so storing again does not pile up
    // tokens. The label is what keyring managers display and plays no part in the search.
    secret_password_store(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
            GError* error = nullptr;
            const gboolean ok = secret_password_store_finish(result, &error);
            if (!ok || error) return (*ref)->answer(failure(error));
            SecretResult r;
            r.status = SecretResult::Status::ok;
            (*ref)->answer(r);
        },
        new CallRef(call), "service", kKeychainService, "account", kKeychainAccount, nullptr);
}

void LibsecretStore::clear(std::function<void(SecretResult)> done) {
    CallRef call = start_call(std::move(done), limit_);
    secret_password_clear(
        schema(), call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
            GError* error = nullptr;
            const gboolean removed = secret_password_clear_finish(result, &error);
            if (error) return (*ref)->answer(failure(error));
            SecretResult r;
            // Without an error, false means there was nothing to remove.
            r.status = removed ? SecretResult::Status::ok : SecretResult::Status::not_found;
            (*ref)->answer(r);
        },
        new CallRef(call), "service", kKeychainService, "account", kKeychainAccount, nullptr);
}

// Blocks the calling thread: each question to the bus may take up to 2000 ms. A question that
// fails counts as a no.
bool secret_service_available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    auto ask = [bus](const char* method, GVariant* args, const char* type) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
        g_variant_get(r, "(b)", &found);
        g_variant_unref(r);
    }
    // A service that is not running yet still counts if the bus can start it on demand.
    if (!found) {
        if (GVariant* r = ask("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            g_variant_get(r, "(as)", &it);
            // "&s" borrows each name from the reply, so the names are compared before the reply is
            // released and are not freed here.
            while (g_variant_iter_loop(it, "&s", &name)) {
                if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
            }
            g_variant_iter_free(it);
            g_variant_unref(r);
        }
    }
    g_object_unref(bus);
    return found;
}

} // namespace mirvel::desktop::gtk
