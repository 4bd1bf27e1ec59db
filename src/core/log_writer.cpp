#include "core/log_writer.h"

#include <pthread.h>

#include <exception>
#include <string>

#include "core/console.h"
#include "core/errors.h"

namespace brassvane {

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
    while (auto action = channel->pop()) runLogAction(*action);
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
