// Raw HTTP/1.1 requests to a server on loopback from a chosen local address
// (127.0.0.<n>), each on its own connection, with their timings; figures
// over many of them; and what a server process holds (/proc, ss). For the
// benchmarks that play hostile clients against the real executable.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mirvel::bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);

// A connection to the server from 127.0.0.<source> (0: any local address);
// -1 when it cannot be made.
int connect_to(int port, int source = 0);
bool send_all(int fd, const std::string& data);

struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    double ms = 0;
    double connect_ms = 0;  // of which connecting
    double first_byte_ms = 0;
};

// One request on its own connection ("Connection: close"), read to the end.
// `source`: connect from 127.0.0.<source>.
Answer request(int port, const std::string& method, const std::string& path, const std::string& headers = {},
               const std::string& body = {}, int source = 0, int timeout_seconds = 60);

std::string header_value(const std::string& head, const std::string& name);
// "abc" out of {"csrf":"abc",...}; enough for the answers read here.
std::string json_text(const std::string& body, const std::string& member);
std::string login_body(const std::string& user, const std::string& password);

inline const std::string kJson = "Content-Type: application/json\r\n";

struct Session {
    std::string cookie;  // "sid=..."
    std::string csrf;
};

Session sign_in(int port, const std::string& user, const std::string& password, int source = 0);

// Latencies of answers that came with 200, and the others by status.
struct Figures {
    std::vector<double> ms;
    int failures = 0;
    std::map<int, int> failed_by_status;  // 0: no answer
    void add(const Answer& a);
    std::string text();
};

// A number field of /proc/<pid>/status ("RssAnon", "Threads"); kB fields in MiB.
double status_field(pid_t pid, const std::string& field);
// Peak and current resident memory of a process, in MiB.
std::pair<double, double> memory_of(pid_t pid);
// The sum of the send queues of the sockets whose local port is `port`
// (the server's side of its connections, closed ones the kernel still
// sends included), as `ss -tn` shows them, in bytes.
size_t send_queues_of_port(int port);

} // namespace mirvel::bench
