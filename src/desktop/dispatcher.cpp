/*
 * Routes the page's named messages to the shell host, the keyring or the update handler, and
 * carries each answer back. Printing calls the host directly, while PDF and export saving first
 * ask for a target and continue in the dialog's callback, which may run after the message call has
 * returned. Those callbacks therefore own copies of what they need from the body. The PDF and
 * print paths also hold the dispatcher's address, so it has to outlive a dialog or print in
 * progress.
 */
#include "desktop/dispatcher.h"

#include <system_error>

#include "desktop/export_file.h"

namespace mirvel::desktop {

namespace {

// The result points into `body` and is valid only as long as that is.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// rfind from position 0 can match at the start only, so the rest of the string is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

Dispatcher::Dispatcher(ShellHost& host, SecretStore* secrets) : host_(host), secrets_(secrets) {}

std::vector<std::string> Dispatcher::plain_messages() const {
    std::vector<std::string> names{"mirvelState", "mirvelPrint", "mirvelPrintPdf"};
    names.insert(names.end(), update_messages.begin(), update_messages.end());
    return names;
}

std::vector<std::string> Dispatcher::reply_messages() const {
    std::vector<std::string> names{"mirvelExport"};
    if (secrets_) names.push_back("mirvelKeychain");
    return names;
}

void Dispatcher::post(const std::string& name, const nlohmann::json& body) {
    if (name == "mirvelPrint") return print(body);
    if (name == "mirvelPrintPdf") return save_pdf(body);
    if (name == "mirvelState") {
        const nlohmann::json* d = member(body, "dirty");
        // A missing or non-boolean "dirty" counts as false and so clears the flag.
        return set_dirty(d && d->is_boolean() && d->get<bool>());
    }
    if (starts_with(name, "mirvelUpdate") && update_handler) {
        // The handler can rely on getting an object: any other body is replaced by an empty one.
        update_handler(name, body.is_object() ? body : nlohmann::json::object());
    }
}

void Dispatcher::post_with_reply(const std::string& name, const nlohmann::json& body, Reply reply, Reject reject) {
    if (name == "mirvelExport") return save_export(body, std::move(reply));
    if (name == "mirvelKeychain" && secrets_) return keychain_request(*secrets_, body, std::move(reply), std::move(reject));
    reject("未知的消息：" + name);
}

void Dispatcher::set_dirty(bool dirty) {
    // Repeated reports of the same state stop here, so the listener sees changes only.
    if (dirty == dirty_) return;
    dirty_ = dirty;
    if (on_dirty_change) on_dirty_change(dirty);
}

void Dispatcher::print(const nlohmann::json& body) {
    const nlohmann::json* paper = member(body, "paper");
    if (paper && !paper->is_object()) paper = nullptr;
    PageSetup setup;
    std::string error;
    if (!apply_paper(paper, &setup, &error)) return host_.print_failure_alert(error);
    // Without a paper object the host gets no setup, and leaves the page format to the print
    // dialog and its defaults.
    host_.print(paper ? std::optional<PageSetup>(setup) : std::nullopt);
}

void Dispatcher::finish_pdf(const char* result) {
    // `result` goes into the script unescaped, so callers pass only the fixed words "ok", "cancel"
    // and "error". The && guard makes the call do nothing on a page that defines no such function.
    host_.run_page_script(std::string("window.mirvelPdfDone && window.mirvelPdfDone('") + result + "');");
}

// Save dialog, then the paper, then a dialog-less print into a hidden file
// beside the target, renamed on success. Exactly one mirvelPdfDone.
void Dispatcher::save_pdf(const nlohmann::json& body) {
    const nlohmann::json* f = member(body, "filename");
    const std::string name = proposed_file_name(f && f->is_string() ? f->get<std::string>() : "", "export.pdf");
    const nlohmann::json* p = member(body, "paper");
    const nlohmann::json paper = p && p->is_object() ? *p : nlohmann::json();
    host_.choose_save_path(name, [this, paper](std::optional<std::filesystem::path> target) {
        if (!target) return finish_pdf("cancel");
        PageSetup setup;
        std::string error;
        if (!apply_paper(paper.is_object() ? &paper : nullptr, &setup, &error)) {
            host_.print_failure_alert(error);
            return finish_pdf("error");
        }
        const std::filesystem::path temp = sibling_temp_path(*target);
        const std::filesystem::path final_path = *target;
        host_.print_pdf(paper.is_object() ? std::optional<PageSetup>(setup) : std::nullopt, temp,
                        [this, temp, final_path](bool ok) {
                            if (!ok) {
                                std::error_code ec;
                                // The error_code overload does not throw when the print failed
                                // before creating the file.
                                std::filesystem::remove(temp, ec);
                                return finish_pdf("error");
                            }
                            finish_pdf(move_into_place(temp, final_path).empty() ? "ok" : "error");
                        });
    });
}

void Dispatcher::save_export(const nlohmann::json& body, Reply reply) {
    ExportPayload payload = read_export_body(body);
    const std::string name = payload.file_name;
    // The reply is sent from this callback on each of its three ways out: canceled, failed write
    // or saved.
    host_.choose_save_path(name, [reply, bytes = std::move(payload.bytes)](std::optional<std::filesystem::path> target) {
        if (!target) return reply({{"ok", false}, {"code", "CANCELED"}});
        const std::string error = write_file_replacing(*target, bytes);
        if (!error.empty()) return reply({{"ok", false}, {"code", "WRITE_FAILED"}, {"message", "导出失败：" + error}});
        reply({{"ok", true}, {"code", "SAVED"}});
    });
}

} // namespace mirvel::desktop
