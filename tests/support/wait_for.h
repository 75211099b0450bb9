// wait_for.h - the tests' bounded wait for a condition.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until PREDICATE holds, looking every STEP; false when it still does
// not hold after TIMEOUT.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return predicate();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
