// Polls a condition until it holds or a deadline passes; tests wait this way
// instead of sleeping.
#pragma once

#include <chrono>
#include <thread>

namespace brassvane::testing {

template <typename Condition>
bool eventually(Condition holds, std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace brassvane::testing
