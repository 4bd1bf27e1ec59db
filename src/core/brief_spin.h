// A thread that waits for a hand-over the browser's answer depends on (the next
// page for the page worker, the game server's answer for the page, a status
// being fetched by another thread, another request's write on the game
// connection) polls for it a short while before it sleeps. On a virtual machine
// whose idle processors halt, being woken costs a thread 40–60 µs, several
// times per page; the hand-overs of a page mostly come within a few hundred
// microseconds. A wait that mostly outlasts the spin while others work, such
// as a game connection's reader waiting for its next request during the page
// script, sleeps at once: there polling slows that work more than it gains.
#pragma once

#include <chrono>

namespace brassvane {

// How long a brief spin polls. A longer wait then sleeps, so an idle program
// spends at most this much processor time per hand-over.
inline constexpr std::chrono::microseconds kBriefSpin{300};

// Polls `ready` until it holds or kBriefSpin has passed; returns its last answer.
template <typename Ready>
bool spinBriefly(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + kBriefSpin;
  do {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

}  // namespace brassvane
