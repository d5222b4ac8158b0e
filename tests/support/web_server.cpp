/*
 * Serves canned answers over HTTP or HTTPS on a loopback port from a thread in the test process.
 * Tests fill entries_ by path through put() and its variants, and one catch-all GET handler looks
 * the path up, counts the hit and answers in the way the entry asks for: whole, in pieces, without
 * a length or as a redirect. entries_ and hits_ are shared between the test's threads and the
 * server's, so both are touched under mutex_. For HTTPS a fresh self-signed certificate is written
 * to the scratch folder, and trust() names it as the CA bundle.
 */
#include "support/web_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "support/paths.h"

namespace mirvel::test {

namespace {

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as issuer and subject both, since it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    // -1 appends at the end. The certificate takes a copy, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A self-signed P-256 certificate for 127.0.0.1, valid for two days.
void make_certificate(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("certificate generation failed");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // The + 1 keeps the serial number from being zero.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand() & 0x7fffffff) + 1);
    // Starting an hour in the past keeps the certificate from counting as not yet valid when
    // clocks differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    // Marked as a CA so that the same file can serve as the trusted root and as the server's
    // certificate.
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    // TLS clients compare the address they connect to with this entry, so an IP entry is needed
    // and not a DNS one.
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes after all fields and extensions are set, because the signature covers them; a
    // later change would invalidate it.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");

    FILE* f = std::fopen(cert_path.c_str(), "wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "wb");
    // Written without a cipher, so the server can load the key without a pass phrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

} // namespace

LocalWebServer::LocalWebServer(Scheme scheme) : dir_(temp_dir("web")), scheme_(scheme) {
    if (scheme == Scheme::https) {
        ca_file_ = dir_ / "cert.pem";
        const auto key = dir_ / "key.pem";
        make_certificate(ca_file_, key);
        server_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // The pattern matches every path, so unknown ones reach the handler too and are counted.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the lookup, so hits() includes requests that were answered with 404.
            ++hits_[req.path];
            auto it = entries_.find(req.path);
            if (it == entries_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            // Copied so that the lock is released before anything is sent: a slow answer does not
            // block put() or hits(), and replacing the entry does not disturb an answer under way.
            entry = it->second;
        }
        res.status = entry.status;
        if (entry.status == 302) {
            res.set_header("Location", entry.location);
            return;
        }
        // A chunk of 0 stands for the whole body at once, with no pause.
        if (entry.chunk == 0) {
            res.set_content(entry.body, "application/octet-stream");
            return;
        }
        // The providers run after this handler has returned, so they share ownership of the body
        // instead of referring to a local.
        auto body = std::make_shared<std::string>(entry.body);
        if (!entry.sized) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [body, entry](size_t offset, httplib::DataSink& sink) {
                                                 // offset is what has been sent so far. With 100000
                                                 // bytes and a chunk of 65536 the calls send 65536
                                                 // and 34464 bytes, and the third finds 0 left and
                                                 // ends the answer.
                                                 const size_t n = std::min(entry.chunk, body->size() - offset);
                                                 if (n == 0) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(body->data() + offset, n);
                                             });
            return;
        }
        // The client learns the full size up front, while the bytes trickle in.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, entry](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The pause comes before each piece, the first included: 10
                                     // bytes with a chunk of 4 go out as 4, 4 and 2 after three
                                     // pauses.
                                     std::this_thread::sleep_for(entry.pause);
                                     // length is what httplib still wants, so a piece never goes
                                     // beyond it.
                                     const size_t n = std::min({entry.chunk, length, body->size() - offset});
                                     return sink.write(body->data() + offset, n);
                                 });
    });
    // Bound here and not in the thread, so the port is known, and a failure can be thrown, before
    // the thread exists.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("web server could not bind");
    // The wait that follows makes sure the server is running when the constructor returns, so a
    // test can use url() at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread is joined before the members go, as the handler uses them through `this`.
LocalWebServer::~LocalWebServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string LocalWebServer::url(const std::string& path) const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Meant for an https server, the one case in which ca_file_ is set. It replaces any earlier value
// for the whole process, and it stays set after this object is gone.
void LocalWebServer::trust() const { ::setenv("CURL_CA_BUNDLE", ca_file_.c_str(), 1); }

void LocalWebServer::put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces whatever the path answered before; the hit count goes on.
    entries_[path] = Entry{200, body, {}, 0, {}};
}

void LocalWebServer::put_slow(const std::string& path, const std::string& body, size_t chunk,
                              std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A chunk of 0 is raised to 1, as 0 would send the body at once and skip the pauses.
    entries_[path] = Entry{200, body, {}, chunk == 0 ? 1 : chunk, pause};
}

void LocalWebServer::put_unsized(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The chunk must not be 0 here, or the handler would send the body with its length before it
    // looks at `sized`.
    Entry e{200, body, {}, 64 * 1024, {}};
    e.sized = false;
    entries_[path] = e;
}

void LocalWebServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[path] = Entry{302, {}, location, 0, {}};
}

// The path answers 404 from now on, while its hits are kept and go on counting.
void LocalWebServer::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(path);
}

int LocalWebServer::hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // find() leaves the map unchanged for a path that was never requested, which counts as 0.
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

} // namespace mirvel::test
