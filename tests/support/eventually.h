// Polls a condition until it holds or a deadline passes; tests wait this way
// instead of sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace brassvane::testing {

template <typename Condition>
bool eventually(Condition holds, std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  // The pause between tries grows to a millisecond: a condition that soon
  // holds is seen soon, and a long wait does not keep a core busy while the
  // other test binaries run beside it.
  std::chrono::microseconds pause(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  return true;
}

}  // namespace brassvane::testing
