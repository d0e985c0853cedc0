#pragma once
// Waiting in a test for a state that offers no wake-up: polled until it holds, or until a
// generous deadline passes (false), so that a busy machine only makes the wait longer.
#include <chrono>
#include <functional>
#include <thread>

namespace porvane {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace porvane
