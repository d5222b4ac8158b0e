#include "fakes.h"

#include <cstdio>
#include <fstream>

namespace mirvel::desktop::test {

// Fixed decimals round away floating-point noise, so setups can be compared as text: 210 mm comes
// out as 595.28.
std::string setup_text(const std::optional<PageSetup>& s) {
    if (!s) return "none";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.2fx%.2f %s m%.2f s%.4f", s->width_pt, s->height_pt,
                  s->landscape ? "landscape" : "portrait", s->margin_pt, s->scale);
    return buf;
}

void FakeHost::print_pdf(const std::optional<PageSetup>& setup, const std::filesystem::path& file,
                         std::function<void(bool)> done) {
    calls.push_back("pdf:" + setup_text(setup) + " hidden=" + (file.filename().native()[0] == '.' ? "yes" : "no"));
    // The stream is a temporary, closed before done runs, so the callback can already rename or
    // read the file.
    if (pdf_ok) std::ofstream(file, std::ios::binary) << pdf_bytes;
    done(pdf_ok);
}

namespace {
SecretResult result(SecretResult::Status status, int code = 0, std::string value = {}) {
    SecretResult r;
    r.status = status;
    r.code = code;
    r.value = std::move(value);
    return r;
}
} // namespace

void FakeStore::lookup(std::function<void(SecretResult)> done) {
    ++calls;
    // The set failure wins over the item's state and leaves the item untouched.
    if (fail_code) return done(result(SecretResult::Status::failed, fail_code));
    if (!item) return done(result(SecretResult::Status::not_found));
    done(result(SecretResult::Status::ok, 0, *item));
}

void FakeStore::store(const std::string& secret, std::function<void(SecretResult)> done) {
    ++calls;
    if (fail_code) return done(result(SecretResult::Status::failed, fail_code));
    item = secret;
    done(result(SecretResult::Status::ok));
}

void FakeStore::clear(std::function<void(SecretResult)> done) {
    ++calls;
    if (fail_code) return done(result(SecretResult::Status::failed, fail_code));
    // Must be read before the reset, which erases the difference between ok and not_found.
    const bool had = item.has_value();
    item.reset();
    done(result(had ? SecretResult::Status::ok : SecretResult::Status::not_found));
}

} // namespace mirvel::desktop::test
