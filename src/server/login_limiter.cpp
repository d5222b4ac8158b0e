/*
 * Counts failures per key in a window that opens with the first failure and is not extended by
 * later ones. Entries past their window are dropped on a lookup, or in bulk when a recorded
 * failure finds the map at prune_at_. mutex_ guards both the map and that threshold, even in const
 * methods.
 */
#include "server/login_limiter.h"

#include <algorithm>

namespace mirvel {

bool LoginLimiter::blocked_at(const std::string& key, Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (now - it->second.first_failure < kWindow) return it->second.failures >= kMaxFailures;
    entries_.erase(it);
    return false;
}

void LoginLimiter::record_failure_at(const std::string& key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= prune_at_) {
        // Only entries whose window is over go; open windows must survive.
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (now - it->second.first_failure >= kWindow) {
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        // If all 4096 entries are still open, the next prune waits for 8192.
        prune_at_ = std::max(kPruneAbove, entries_.size() * 2);
    }
    Entry& entry = entries_[key];
    if (entry.failures != 0 && now - entry.first_failure < kWindow) {
        ++entry.failures;
    } else {
        entry.failures = 1;
        entry.first_failure = now;
    }
    // Equality, not >=, so later failures leave blocked_since at the fifth.
    if (entry.failures == kMaxFailures) entry.blocked_since = now;
}

std::chrono::seconds LoginLimiter::answered_lock_left_at(const std::string& key, Clock::time_point now) const {
    // Must come before the lock below: blocked_at takes the same non-recursive mutex.
    if (!blocked_at(key, now)) return std::chrono::seconds(0);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::chrono::seconds(0);  // reset meanwhile
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.blocked_since + kAnsweredLock - now);
    return std::max(left, std::chrono::seconds(1));
}

void LoginLimiter::reset(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(key);
}

std::size_t LoginLimiter::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

} // namespace mirvel
