/*
 * Runs posted closures one after another from a map sorted by due time and then by a rising
 * sequence number, so equal due times keep their posting order. In thread mode loop() sleeps until
 * the earliest entry is due; in manual mode advance() takes that role and moves the clock itself.
 * Both work on the map under one mutex, which is released while a task runs so that the task can
 * post again.
 */
#include "desktop/task_queue.h"

namespace mirvel::desktop {

TaskQueue::TaskQueue(Mode mode) : mode_(mode) {
    if (mode_ == Mode::thread) thread_ = std::thread([this] { loop(); });
}

TaskQueue::~TaskQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int64_t TaskQueue::now_ms() const {
    if (mode_ == Mode::manual) return manual_now_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TaskQueue::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        const int64_t d = delay.count() < 0 ? 0 : delay.count();
        tasks_.emplace(Key{now_ms() + d, seq_++}, std::move(task));
    }
    wake_.notify_all();
}

void TaskQueue::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = tasks_.begin();
        const int64_t now = now_ms();
        if (first->first.first > now) {
            // A task posted meanwhile may be due sooner, so the earliest entry is looked up again
            // after the wait.
            wake_.wait_for(lock, std::chrono::milliseconds(first->first.first - now));
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}

int TaskQueue::advance(std::chrono::milliseconds by) {
    int ran = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t target = manual_now_ + by.count();
    while (!tasks_.empty() && tasks_.begin()->first.first <= target) {
        auto first = tasks_.begin();
        // The clock steps to the due time before the task runs: on advance(100) from 0, a task due
        // at 40 that posts another 50 ms later puts it at 90, so that one runs too.
        manual_now_ = std::max(manual_now_, first->first.first);
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        ++ran;
        lock.lock();
    }
    manual_now_ = target;
    return ran;
}

int64_t TaskQueue::clock_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manual_now_;
}

size_t TaskQueue::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

} // namespace mirvel::desktop
