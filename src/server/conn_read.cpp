// Reading a request on a connection: the library reads the head and the
// body the event loop read (conn_body.cpp), the head judged strictly
// (request_framing.h) and a chunked body already decoded and written again
// in plain form, and nothing after them, so that no request can hide a
// second one in its body. A body that was not read to its end (refused
// unread, over its limit, broken) ends in a read error where it stops.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "server/conn_internal.h"

namespace mirvel {

namespace conn {

void InBuffer::drop(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == data_.size()) {
        data_.clear();
        begin_ = 0;
    } else if (begin_ > 64 * 1024 && begin_ * 2 > data_.size()) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
    }
}

} // namespace conn

using conn::Body;

ConnStream::ConnStream(ConnectionManager& manager, conn::Connection& c, bool closing)
    : manager_(manager), c_(c), closing_(closing) {
    const std::string_view method = conn::request_method(c.head_text);
    replayable_ = c.body_state == Body::none && (method == "GET" || method == "HEAD");
}

bool ConnStream::is_readable() const { return read_at_ < c_.head_text.size() + c_.body.size(); }

ssize_t ConnStream::read(char* ptr, size_t size) {
    const std::string& head = c_.head_text;
    if (read_at_ < head.size()) {
        const size_t n = std::min(size, head.size() - read_at_);
        std::memcpy(ptr, head.data() + read_at_, n);
        read_at_ += n;
        return static_cast<ssize_t>(n);
    }
    const size_t at = read_at_ - head.size();
    if (at < c_.body.size()) {
        const size_t n = std::min(size, c_.body.size() - at);
        std::memcpy(ptr, c_.body.data() + at, n);
        read_at_ += n;
        return static_cast<ssize_t>(n);
    }
    switch (c_.body_state) {
    case Body::none:
    case Body::whole:
        return 0;  // the request ends here
    case Body::over_limit:
        over_limit_ = true;
        return -1;
    case Body::unread:
    case Body::fault:
    case Body::waiting:
    case Body::reading:
        break;
    }
    return -1;
}

bool ConnStream::request_complete() const {
    return c_.body_state == Body::none || c_.body_state == Body::whole;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = c_.address;
    port = c_.port;
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = -1;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

socket_t ConnStream::socket() const { return c_.fd; }

} // namespace mirvel
