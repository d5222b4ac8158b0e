// Waiting for a state the server reaches on its own threads.
#pragma once
#include <chrono>
#include <thread>

namespace mirvel::test {

// Whether `pred` holds within about ten seconds, checked every 10 ms; the
// limit only keeps a broken build from hanging the run.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

} // namespace mirvel::test
