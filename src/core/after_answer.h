// Work a page starts but nobody waits for — its page-load row, the data-file
// check, the next fresh Lua state — is started once the page's answer has gone
// out, when the page is made by a thread that holds an AfterAnswer (the page
// worker does, for each page); at once otherwise. So waking those threads
// costs the answer nothing, and the work still starts for every page. Clean-up
// that the answer does not need (closing the page's temporary Lua states) is
// held the same way. A holder with a hand-over registry gives all of it to one
// thread there, so that it is free for its next page at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/thread_registry.h"

namespace brassvane {

class AfterAnswer {
 public:
  // Holds, for this thread, what is started through startAfterAnswer and run
  // through runAfterAnswer until startHeld() or the end of this object. With a
  // `handover` registry, one thread of it starts and runs what was held;
  // without one, or when it refuses (it is stopping), this thread does.
  explicit AfterAnswer(ThreadRegistry* handover = nullptr);
  ~AfterAnswer();
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;

  // Starts what was held, in the order it was asked for, then runs the held
  // clean-up in its order: both in the hand-over thread, or in this one.
  void startHeld();

  // Clean-up held at most per answer; more runs at once, so that a page with
  // many temporary states keeps only a few of them open.
  static constexpr size_t kHeldRunsLimit = 8;

 private:
  struct Held {
    ThreadRegistry* registry;
    std::string name;
    std::function<void()> work;
  };
  // What one answer held: started, then run, by run().
  struct Batch {
    std::vector<Held> starts;
    std::vector<std::function<void()>> runs;
    void run();
  };
  friend bool startAfterAnswer(ThreadRegistry& registry, const std::string& name,
                               std::function<void()> work);
  friend void runAfterAnswer(std::function<void()> work);
  ThreadRegistry* handover_;
  std::vector<Held> held_;
  std::vector<std::function<void()>> held_runs_;
  AfterAnswer* outer_;
};

// Starts the work in the registry, or holds it for the thread's AfterAnswer.
// False only when the registry refused it (it is stopping); held work counts as
// started, and is dropped if the registry has stopped by the time it is started.
bool startAfterAnswer(ThreadRegistry& registry, const std::string& name,
                      std::function<void()> work);

// Runs the work once the answer is out, when this thread holds an AfterAnswer
// with room for it (in the thread that runs what the holder held); at once in
// this thread otherwise. The work must not throw.
void runAfterAnswer(std::function<void()> work);

}  // namespace brassvane
