// The account of answers above 64 KiB (conn_internal.h, AnswerPlaces): what
// is in flight, the large ones per client address, the places for
// producing, the memory charged, and the line of those that wait, served by
// client address in turn.
#include <algorithm>
#include <utility>

#include "server/conn_internal.h"

namespace mirvel::conn {

void AnswerPlaces::set_caps(const Caps& caps) {
    std::lock_guard<std::mutex> lock(mutex_);
    caps_ = caps;
    caps_.per_address = std::max<size_t>(caps_.per_address, 1);
    caps_.producing = std::max<size_t>(caps_.producing, 1);
}

bool AnswerPlaces::memory_allows() const {
    // The first answer in flight always goes, so that a total below one
    // charge cannot refuse everything.
    if (in_flight_ == 0) return true;
    const size_t used = held_.load() + charged_.load();
    return used < caps_.total && caps_.total - used >= caps_.charge;
}

// Only large answers are held to the slots of their address, so that the
// ordinary pages of browsers behind one address never wait behind them.
bool AnswerPlaces::may_begin(const Address& a, AnswerSize size) const {
    return !stopped_ && producing_ < caps_.producing &&
           (size != AnswerSize::large || a.large < caps_.per_address) && memory_allows();
}

void AnswerPlaces::admit(Address& a, AnswerSize size) {
    ++in_flight_;
    ++producing_;
    if (size != AnswerSize::large) return;
    ++a.large;
    charged_.fetch_add(caps_.charge);
}

void AnswerPlaces::queue_turn(const std::string& address, Address& a) {
    if (a.in_turn) return;
    a.in_turn = true;
    turn_.push_back(address);
}

void AnswerPlaces::forget_if_idle(const std::string& address) {
    const auto it = by_address_.find(address);
    if (it != by_address_.end() && it->second.idle() && !it->second.in_turn) by_address_.erase(it);
}

// The next address in turn whose first waiter may go gets the place; the
// address goes to the back of the line while it has waiters left.
void AnswerPlaces::grant_locked() {
    while (!stopped_ && producing_ < caps_.producing) {
        bool granted = false;
        for (size_t i = 0; i < turn_.size(); ++i) {
            Address& a = by_address_[turn_[i]];
            Waiter* w = nullptr;
            if (!a.going_on.empty()) {
                w = a.going_on.front();
                a.going_on.pop_front();
                ++producing_;
            } else if (!a.fresh.empty() && may_begin(a, a.fresh.front()->size)) {
                w = a.fresh.front();
                a.fresh.pop_front();
                admit(a, w->size);
            }
            if (!w) continue;
            std::string address = std::move(turn_[i]);
            turn_.erase(turn_.begin() + static_cast<std::ptrdiff_t>(i));
            a.in_turn = false;
            if (!a.going_on.empty() || !a.fresh.empty()) queue_turn(address, a);
            if (w->parked != 0) {
                granted_.emplace_back(w->parked, w->size);
                parked_.erase(w->parked);
            } else {
                w->granted = true;
                w->cv.notify_one();
            }
            granted = true;
            break;
        }
        if (!granted) break;
    }
    // Addresses left with nobody waiting leave the line.
    for (size_t i = 0; i < turn_.size();) {
        Address& a = by_address_[turn_[i]];
        if (a.going_on.empty() && a.fresh.empty()) {
            a.in_turn = false;
            const std::string address = std::move(turn_[i]);
            turn_.erase(turn_.begin() + static_cast<std::ptrdiff_t>(i));
            forget_if_idle(address);
        } else {
            ++i;
        }
    }
}

void AnswerPlaces::drop_waiter(const std::string& address, Waiter* w) {
    Address& a = by_address_[address];
    for (auto* line : {&a.going_on, &a.fresh}) {
        const auto it = std::find(line->begin(), line->end(), w);
        if (it != line->end()) line->erase(it);
    }
    grant_locked();  // also takes the address out of the line when it was its last waiter
    forget_if_idle(address);
}

bool AnswerPlaces::try_begin(const std::string& address, AnswerSize size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Address& a = by_address_[address];
    if (a.fresh.empty() && may_begin(a, size)) {
        admit(a, size);
        return true;
    }
    forget_if_idle(address);
    return false;
}

bool AnswerPlaces::begin(const std::string& address, AnswerSize size, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return false;
    Address& a = by_address_[address];  // stays while it has waiters
    if (a.fresh.empty() && may_begin(a, size)) {
        admit(a, size);
        return true;
    }
    Waiter me;
    me.size = size;
    a.fresh.push_back(&me);
    queue_turn(address, a);
    ++waiting_threads_;
    me.cv.wait_until(lock, until, [&] { return me.granted || stopped_; });
    --waiting_threads_;
    if (!me.granted) drop_waiter(address, &me);
    return me.granted;  // counted by whoever granted it
}

bool AnswerPlaces::begin_or_park(const std::string& address, AnswerSize size, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Address& a = by_address_[address];
    if (a.fresh.empty() && may_begin(a, size)) {
        admit(a, size);
        return true;
    }
    auto waiter = std::make_unique<Waiter>();
    waiter->size = size;
    waiter->parked = id;
    a.fresh.push_back(waiter.get());
    queue_turn(address, a);
    parked_.emplace(id, std::move(waiter));
    return false;
}

bool AnswerPlaces::unpark(const std::string& address, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = parked_.find(id);
    if (it == parked_.end()) return false;
    std::unique_ptr<Waiter> w = std::move(it->second);
    parked_.erase(it);
    drop_waiter(address, w.get());
    return true;
}

void AnswerPlaces::pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (producing_ > 0) --producing_;
    grant_locked();
}

bool AnswerPlaces::resume(const std::string& address) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return false;
    Address& a = by_address_[address];
    if (producing_ < caps_.producing && a.going_on.empty()) {
        ++producing_;
        return true;
    }
    Waiter me;
    a.going_on.push_back(&me);
    queue_turn(address, a);
    ++waiting_threads_;
    me.cv.wait(lock, [&] { return me.granted || stopped_; });
    --waiting_threads_;
    if (!me.granted) drop_waiter(address, &me);
    return me.granted;
}

size_t AnswerPlaces::end(const std::string& address, AnswerSize size, bool producing) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (producing && producing_ > 0) --producing_;
    if (in_flight_ > 0) --in_flight_;
    auto it = by_address_.find(address);
    if (size == AnswerSize::large && it != by_address_.end() && it->second.large > 0) {
        --it->second.large;
        charged_.fetch_sub(caps_.charge);
    }
    grant_locked();
    forget_if_idle(address);
    return in_flight_;
}

void AnswerPlaces::grant_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!turn_.empty()) grant_locked();
}

std::vector<std::pair<uint64_t, AnswerSize>> AnswerPlaces::take_granted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(granted_, {});
}

LargeAnswerCounts AnswerPlaces::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    LargeAnswerCounts c;
    c.in_flight = in_flight_;
    c.producing = producing_;
    c.parked = parked_.size();
    c.waiting = waiting_threads_;
    c.charged = charged_.load();
    return c;
}

void AnswerPlaces::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& entry : by_address_) {
        for (Waiter* w : entry.second.going_on) w->cv.notify_one();
        for (Waiter* w : entry.second.fresh) w->cv.notify_one();
    }
}

} // namespace mirvel::conn
