// A small web server on 127.0.0.1 standing in for a vendor's update site:
// HTTPS with a certificate for 127.0.0.1 made at start (or plain HTTP),
// serving bytes put into it, redirects and slow answers, and counting hits.
// curl trusts the certificate through CURL_CA_BUNDLE, which `trust()` sets
// in this process's environment only (children inherit it); no product
// option exists for it. Reusable by every updater test.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace mirvel::test {

class LocalWebServer {
public:
    enum class Scheme { https, http };
    explicit LocalWebServer(Scheme scheme = Scheme::https);
    ~LocalWebServer();
    LocalWebServer(const LocalWebServer&) = delete;
    LocalWebServer& operator=(const LocalWebServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" + path (or http://).
    std::string url(const std::string& path) const;
    // PEM certificate to trust (HTTPS only).
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Sets CURL_CA_BUNDLE to this server's certificate for this process.
    void trust() const;

    // GET `path` answers 200 with `body`.
    void put(const std::string& path, const std::string& body);
    // GET `path` answers 200 with `body` sent in `chunk`-byte pieces, each
    // after `pause` (for transfers a test wants to cancel midway).
    void put_slow(const std::string& path, const std::string& body, size_t chunk, std::chrono::milliseconds pause);
    // GET `path` answers 200 with `body` in chunked encoding, without a
    // length announced first (a size learnt only by reading to the end).
    void put_unsized(const std::string& path, const std::string& body);
    // GET `path` answers 302 to `location`.
    void redirect(const std::string& path, const std::string& location);
    void remove(const std::string& path);
    // GET requests seen for `path`.
    int hits(const std::string& path) const;

private:
    struct Entry {
        int status = 200;
        std::string body;
        std::string location;
        size_t chunk = 0;
        std::chrono::milliseconds pause{0};
        bool sized = true;
    };

    std::filesystem::path dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    Scheme scheme_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, int> hits_;
};

} // namespace mirvel::test
