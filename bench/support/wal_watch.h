// The largest size a WAL file reaches while a benchmark runs, sampled every
// millisecond on a thread of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace mirvel::bench {

class WalWatch {
public:
    explicit WalWatch(std::filesystem::path wal);
    ~WalWatch();
    WalWatch(const WalWatch&) = delete;
    WalWatch& operator=(const WalWatch&) = delete;
    // Largest size since the last call, in MiB; starts the next span.
    double take_largest_mib();

private:
    std::filesystem::path wal_;
    std::atomic<int64_t> largest_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace mirvel::bench
