/*
 * Sends hand-written HTTP requests over plain sockets, times them, and reads a server process's
 * memory and socket queues from the system. A request opens a connection, sends its text, reads
 * until the server closes, and only then splits the answer; sign_in builds on it to get a cookie
 * and token. Failures come back as values, such as -1, status 0 or an empty string, so a run goes
 * on and Figures counts them.
 */
#include "support/raw_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mirvel::bench {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int connect_to(int port, int source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source > 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(source));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this option small writes may be held back to be merged, and that delay would show up
    // in the timings.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; the default signal would end the benchmark.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}


Answer request(int port, const std::string& method, const std::string& path, const std::string& headers,
               const std::string& body, int source, int timeout_seconds) {
    Answer a;
    const auto start = Clock::now();
    const int fd = connect_to(port, source);
    // Set before the check, so a failed connection still reports how long it took.
    a.connect_ms = ms_since(start);
    if (fd < 0) return a;
    // The limit holds for a single recv, not for the whole answer: a server that keeps trickling
    // bytes can take longer in total.
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    // A POST without a body still announces a length of 0, so the server need not guess whether
    // one follows.
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    std::string in;
    if (send_all(fd, text)) {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            // Only the first piece finds the buffer empty, so the time is taken once.
            if (in.empty()) a.first_byte_ms = ms_since(start);
            in.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    a.ms = ms_since(start);
    const size_t end = in.find("\r\n\r\n");
    // An answer cut off before the blank line keeps status 0, though its timings are filled in.
    // The status digits start at offset 9, right after "HTTP/1.1 ".
    if (in.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        a.status = std::atoi(in.c_str() + 9);
        a.head = in.substr(0, end);
        a.body = in.substr(end + 4);
    }
    return a;
}

std::string header_value(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        // Header names ignore case. The colon has to follow at once, so asking for "Set" does not
        // match "Set-Cookie:".
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
    }
    return {};
}

std::string json_text(const std::string& body, const std::string& member) {
    const std::string key = "\"" + member + "\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    // For member csrf in {"csrf":"abc"} the key is 8 characters long and found at 1, so the value
    // starts at 9 and ends before the quote at 12.
    return body.substr(from, body.find('"', from) - from);
}

std::string login_body(const std::string& user, const std::string& password) {
    return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}



Session sign_in(int port, const std::string& user, const std::string& password, int source) {
    const Answer a = request(port, "POST", "/api/login", kJson, login_body(user, password), source);
    Session s;
    const std::string set_cookie = header_value(a.head, "Set-Cookie");
    // Keeps the name=value pair and drops the attributes: "sid=ab; Path=/" becomes "sid=ab". A
    // missing header leaves the cookie empty.
    s.cookie = set_cookie.substr(0, set_cookie.find(';'));
    s.csrf = json_text(a.body, "csrf");
    if (a.status != 200) std::fprintf(stderr, "sign-in of %s answered %d: %s\n", user.c_str(), a.status, a.body.c_str());
    return s;
}

void Figures::add(const Answer& a) {
    if (a.status == 200) {
        ms.push_back(a.ms);
    } else {
        ++failures;
        ++failed_by_status[a.status];
    }
}

std::string Figures::text() {
    if (ms.empty()) return "no answer (" + std::to_string(failures) + " failed)";
    // Sorts the stored latencies in place, so the order of arrival is gone afterwards.
    std::sort(ms.begin(), ms.end());
    // Takes an actual sample and does not interpolate: of 10 values, 0.5 picks index 5 and 0.95
    // picks index 9. The min keeps q = 1 inside the vector.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    double sum = 0;
    for (double v : ms) sum += v;
    char line[200];
    std::snprintf(line, sizeof line, "n=%zu median %.1f ms, mean %.1f, p95 %.1f, max %.1f, failed %d", ms.size(),
                  at(0.5), sum / ms.size(), at(0.95), ms.back(), failures);
    std::string text = line;
    for (const auto& [status, count] : failed_by_status) {
        text += " (" + std::to_string(count) + " answered " + std::to_string(status) + ")";
    }
    return text;
}

double status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        const double v = std::atof(line.c_str() + field.size() + 1);
        // A line "VmRSS: 2048 kB" gives 2, while a plain count such as Threads is returned as it
        // stands.
        return line.find("kB") != std::string::npos ? v / 1024 : v;
    }
    return 0;
}

std::pair<double, double> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double hwm = 0, rss = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    }
    return {hwm, rss};
}

size_t send_queues_of_port(int port) {
    // The H option drops the heading, so each line of output is a socket.
    const std::string command = "ss -tnH state all sport = :" + std::to_string(port) + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return 0;
    size_t sum = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        // State Recv-Q Send-Q Local Peer
        std::istringstream fields(line);
        std::string state;
        size_t received = 0, queued = 0;
        if (fields >> state >> received >> queued) sum += queued;
    }
    ::pclose(out);
    return sum;
}

} // namespace mirvel::bench
