#include "core/log_writer.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <exception>
#include <string>

#include "core/console.h"
#include "core/errors.h"

namespace brassvane {

namespace {

constexpr std::chrono::milliseconds kGatherPause{2};

}  // namespace

void runLogAction(const LogAction& action) {
  // Wall: a failed line must not stop the lines after it.
  try {
    if (!action) throw InternalError("Empty log action");
    action();
  } catch (...) {
    consoleLine("writelog error: " + shownFailure(std::current_exception()));
  }
}

LogWriter::LogWriter(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {
  if (!channel_) throw InternalError("LogWriter needs a channel");
  thread_ = std::jthread([channel = channel_] {
    pthread_setname_np(pthread_self(), "log-writer");
    for (;;) {
      std::deque<LogAction> batch = channel->popAll();
      if (batch.empty()) break;
      for (const LogAction& action : batch) runLogAction(action);
      // Lines come in bursts (dozens per page). Pausing before the next wait
      // lets a page's lines gather into one batch, and a thread that queues a
      // line meanwhile finds no waiter to wake, so it never pays for the
      // writer's wake-up on its own path. A closed channel is drained at once.
      if (!channel->closed()) std::this_thread::sleep_for(kGatherPause);
    }
  });
}

LogWriter::~LogWriter() { drainAndStop(); }

void LogWriter::drainAndStop() {
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

LogDiscarder::LogDiscarder(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {
  if (!channel_) throw InternalError("LogDiscarder needs a channel");
  thread_ = std::jthread([channel = channel_] {
    pthread_setname_np(pthread_self(), "log-discard");
    while (channel->pop()) {
    }
  });
}

LogDiscarder::~LogDiscarder() { stop(); }

void LogDiscarder::stop() {
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brassvane
