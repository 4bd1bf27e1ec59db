/*
 * Keeps a per-thread chain of holders: the innermost AfterAnswer collects what the two free
 * functions are given, and its destructor flushes that and makes the outer holder current again.
 * Holders must therefore end in reverse order, on the thread that made them.
 */
#include "core/after_answer.h"

#include <exception>
#include <iostream>
#include <memory>
#include <utility>

namespace brassvane {

namespace {

thread_local AfterAnswer* t_current = nullptr;

}  // namespace

AfterAnswer::AfterAnswer(ThreadRegistry* handover) : handover_(handover), outer_(t_current) {
  t_current = this;
}

AfterAnswer::~AfterAnswer() {
  startHeld();
  t_current = outer_;
}

void AfterAnswer::startHeld() {
  // Swapping empties the holder, so a second call finds nothing to start. The batch is shared
  // because the hand-over callable may be copied, and because this thread still needs it when the
  // hand-over is refused or throws.
  auto batch = std::make_shared<Batch>();
  batch->starts.swap(held_);
  batch->runs.swap(held_runs_);
  if (batch->starts.empty() && batch->runs.empty()) return;
  try {
    if (handover_ && handover_->start("after answer", [batch] { batch->run(); })) return;
  } catch (const std::exception&) {
    // No thread could be made: this thread does it.
  }
  batch->run();
}

void AfterAnswer::Batch::run() {
  for (Held& h : starts) {
    try {
      h.registry->start(h.name, std::move(h.work));
    } catch (const std::exception& e) {
      // No thread could be made: reported as a failing thread would be.
      std::cerr << ("brassvane: not starting " + h.name + ": " + e.what() + "\n") << std::flush;
    }
  }
  starts.clear();
  for (std::function<void()>& r : runs) r();
  runs.clear();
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
  // With eight held, a ninth runs here at once, ahead of those eight.
  if (holder && holder->held_runs_.size() < AfterAnswer::kHeldRunsLimit) {
    holder->held_runs_.push_back(std::move(work));
    return;
  }
  work();
}

}  // namespace brassvane
