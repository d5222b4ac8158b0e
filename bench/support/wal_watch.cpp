/*
 * Polls the file size on a thread that keeps the peak in an atomic, which the caller swaps out at
 * each span's end. The destructor sets the stop flag, then joins.
 */
#include "support/wal_watch.h"

#include <algorithm>
#include <chrono>

namespace mirvel::bench {

WalWatch::WalWatch(std::filesystem::path wal) : wal_(std::move(wal)) {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            std::error_code ec;
            const auto size = static_cast<int64_t>(std::filesystem::file_size(wal_, ec));
            if (!ec && size > largest_.load()) largest_.store(size);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

WalWatch::~WalWatch() {
    stop_.store(true);
    thread_.join();
}

double WalWatch::take_largest_mib() {
    std::error_code ec;
    const auto now = static_cast<int64_t>(std::filesystem::file_size(wal_, ec));
    // The next span starts from the present size, since the file may not grow again; an unreadable
    // file counts as 0.
    const int64_t largest = std::max(largest_.exchange(ec ? 0 : now), ec ? 0 : now);
    return static_cast<double>(largest) / (1 << 20);
}

} // namespace mirvel::bench
