// Throttle for repeated failed password sign-ins that name an unknown user.
// Counts per "client address|user name" in memory only; a restart forgets
// everything. Existing accounts are protected by their own lock in app_user.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mirvel {

class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int32_t kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{300};
    // Once the map holds this many keys, entries whose window is over are
    // dropped, so a stream of one-off names cannot grow it without end. The
    // next prune waits until the map has doubled, keeping the cost amortised.
    static constexpr std::size_t kPruneAbove = 4096;

    // A blocked name is answered as if it were an account locked for this
    // long from the failure that blocked it, so an answer at the lock does
    // not tell whether the name exists. The key itself stays blocked only
    // for the rest of its window.
    static constexpr std::chrono::minutes kAnsweredLock{15};

    struct Entry {
        int32_t failures = 0;
        Clock::time_point first_failure{};
        Clock::time_point blocked_since{};  // the failure that reached kMaxFailures
    };

    // Whether the key reached kMaxFailures in a window that is still open.
    bool blocked(const std::string& key) const { return blocked_at(key, Clock::now()); }
    void record_failure(const std::string& key) { record_failure_at(key, Clock::now()); }
    void reset(const std::string& key);
    // Zero when the key is not blocked; otherwise what is left of
    // kAnsweredLock, at least one second.
    std::chrono::seconds answered_lock_left(const std::string& key) const {
        return answered_lock_left_at(key, Clock::now());
    }

    // The same operations at a given instant of the monotonic clock (tests).
    bool blocked_at(const std::string& key, Clock::time_point now) const;
    void record_failure_at(const std::string& key, Clock::time_point now);
    std::chrono::seconds answered_lock_left_at(const std::string& key, Clock::time_point now) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, Entry> entries_;
    std::size_t prune_at_ = kPruneAbove;
};

} // namespace mirvel
