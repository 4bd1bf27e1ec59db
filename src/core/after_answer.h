// Work a page starts but nobody waits for — its page-load row, the data-file
// check — is started once the page's answer has gone
// out, when the page is made by a thread that holds an AfterAnswer (the page
// worker does, for each page); at once otherwise. So waking those threads costs
// the answer nothing, and the work still starts for every page.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/thread_registry.h"

namespace brassvane {

class AfterAnswer {
 public:
  // Holds, for this thread, what is started through startAfterAnswer until
  // startHeld() or the end of this object.
  AfterAnswer();
  ~AfterAnswer();
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;

  // Starts what was held, in the order it was asked for.
  void startHeld();

 private:
  struct Held {
    ThreadRegistry* registry;
    std::string name;
    std::function<void()> work;
  };
  friend bool startAfterAnswer(ThreadRegistry& registry, const std::string& name,
                               std::function<void()> work);
  std::vector<Held> held_;
  AfterAnswer* outer_;
};

// Starts the work in the registry, or holds it for the thread's AfterAnswer.
// False only when the registry refused it (it is stopping); held work counts as
// started, and is dropped if the registry has stopped by the time it is started.
bool startAfterAnswer(ThreadRegistry& registry, const std::string& name,
                      std::function<void()> work);

}  // namespace brassvane
