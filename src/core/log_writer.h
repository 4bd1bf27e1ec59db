// The threads that read the log channels: the log writer runs each queued log
// action in order, the discarder drops them unrun.
#pragma once

#include <memory>
#include <thread>

#include "core/records.h"

namespace brassvane {

// Runs one log action; a failure is printed as "writelog error: " + its text on
// standard output and goes no further.
void runLogAction(const LogAction& action);

// Runs the actions queued on the channel, one at a time, in queue order, until
// the channel is closed and empty.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<LogChannel> channel);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Drains and stops.
  ~LogWriter();

  // Closes the channel (later actions are refused), runs what is still queued
  // and waits for the thread to end.
  void drainAndStop();

 private:
  std::shared_ptr<LogChannel> channel_;
  std::jthread thread_;
};

// Takes each action queued on the channel and drops it without running it.
class LogDiscarder {
 public:
  explicit LogDiscarder(std::shared_ptr<LogChannel> channel);
  LogDiscarder(const LogDiscarder&) = delete;
  LogDiscarder& operator=(const LogDiscarder&) = delete;
  ~LogDiscarder();

  void stop();

 private:
  std::shared_ptr<LogChannel> channel_;
  std::jthread thread_;
};

}  // namespace brassvane
