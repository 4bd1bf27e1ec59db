#include "core/after_answer.h"

#include <exception>
#include <iostream>
#include <utility>

namespace brassvane {

namespace {

thread_local AfterAnswer* t_current = nullptr;

}  // namespace

AfterAnswer::AfterAnswer() : outer_(t_current) { t_current = this; }

AfterAnswer::~AfterAnswer() {
  startHeld();
  t_current = outer_;
}

void AfterAnswer::startHeld() {
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (Held& h : held) {
    try {
      h.registry->start(h.name, std::move(h.work));
    } catch (const std::exception& e) {
      // No thread could be made: reported as a failing thread would be.
      std::cerr << ("brassvane: not starting " + h.name + ": " + e.what() + "\n") << std::flush;
    }
  }
  std::vector<std::function<void()>> runs = std::move(held_runs_);
  held_runs_.clear();
  for (std::function<void()>& run : runs) run();
}

bool startAfterAnswer(ThreadRegistry& registry, const std::string& name,
                      std::function<void()> work) {
  if (AfterAnswer* holder = t_current) {
    holder->held_.push_back({&registry, name, std::move(work)});
    return true;
  }
  return registry.start(name, std::move(work));
}

void runAfterAnswer(std::function<void()> work) {
  AfterAnswer* holder = t_current;
  if (holder && holder->held_runs_.size() < AfterAnswer::kHeldRunsLimit) {
    holder->held_runs_.push_back(std::move(work));
    return;
  }
  work();
}

}  // namespace brassvane
