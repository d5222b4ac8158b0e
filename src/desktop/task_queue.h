// The updater's serial queue: tasks run one at a time, in order of their due
// time (then of posting), on one thread. A manual queue has no thread: a
// test advances its clock and runs what is due, so timers need no waiting.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mirvel::desktop {

class TaskQueue {
public:
    enum class Mode { thread, manual };
    explicit TaskQueue(Mode mode = Mode::thread);
    ~TaskQueue();  // drops what has not run; waits for the running task
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void post(std::function<void()> task) { post_after(std::chrono::milliseconds(0), std::move(task)); }
    void post_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Manual mode: moves the clock on and runs every task due by then
    // (including those the tasks post). Returns how many ran.
    int advance(std::chrono::milliseconds by = std::chrono::milliseconds(0));
    // Manual mode: tasks waiting.
    size_t pending() const;
    // Manual mode: the queue's clock in ms (a running task sees its due time).
    int64_t clock_ms() const;

private:
    using Key = std::pair<int64_t, uint64_t>;  // due (ms on the queue's clock), sequence
    int64_t now_ms() const;
    void loop();

    Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, std::function<void()>> tasks_;
    uint64_t seq_ = 0;
    int64_t manual_now_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace mirvel::desktop
