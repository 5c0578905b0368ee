#pragma once
// Polling for what gives no event to wait on: true once done() holds, false
// when the limit (far above what it takes) runs out first.

#include <chrono>
#include <functional>
#include <thread>

namespace qf_test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace qf_test
