// The text logs and timers: every line is wrapped in a log action and queued on a
// log channel, so files are written only by the log-writer thread. Writers for
// lua-log.txt, http-log.txt, timing-log.txt (values and nested timed intervals)
// and files-downloaded.txt, and the wrappers that report failing timed actions.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log_file.h"
#include "core/password_mask.h"
#include "core/printed_form.h"
#include "core/records.h"

namespace brassvane {

// One of the four text-log handles of GlobalRefStuff, e.g. &GlobalRefStuff::luaLog.
using LogHandle = std::shared_ptr<LogFile> GlobalRefStuff::*;

// The clock now, UTC, at microsecond resolution.
TimePoint clockReading();

// end - start in milliseconds, converted once to the nearest double; negative
// when the clock went backwards.
double elapsedMilliseconds(TimePoint start, TimePoint end);

// ':' repeated `depth` times; empty for 0 or less.
std::string depthMarker(long long depth);

// The line formats. Labels, names and messages are inserted as data.
// "[%8.1fms] %s"
std::string luaLogLine(double milliseconds, const std::string& name);
// "[%-35s] [%8.1fms] %s"
std::string httpLogLine(TimePoint now, double milliseconds, const std::string& message);
// "%s: %s"
std::string timeValueLine(const std::string& label, const std::string& printed_value);
// "  [%-35s %s>] %s"
std::string intervalStartLine(TimePoint start, const std::string& marker, const std::string& label);
// "  [%-35s %s<] %s (%7.1fms)"
std::string intervalEndLine(TimePoint end, const std::string& marker, const std::string& label,
                            double milliseconds);

// Labels and logged values can be as long as a request allows (a URL of the
// whole request head); each is cut to this many bytes in a log line, and only
// the page-load row keeps it whole.
inline constexpr size_t kLoggedTextLimit = 2000;

// The text with its passwords masked, cut to kLoggedTextLimit bytes followed by
// "...[N bytes]" when it is longer. For every label, URL and value that goes
// into a log line or a console line.
std::string logText(std::string_view text);

// Queues the action on the context's requestLogChannel, waiting while the
// channel is full (the log writer's own lines never wait); an action queued on
// a closed channel is dropped.
void writeLogAction(const RefType& ref, LogAction action);
// Queues the writing of the line (and a line feed) to that log of the context.
void writeLogLine(const RefType& ref, LogHandle log, std::string line);
void writeTimingLogLine(const RefType& ref, std::string line);

// Queues on the context's mainLogChannel, whatever its requestLogChannel, the
// http-log.txt line of the time now, the time from start to end and the message.
void logHttpTime(const RefType& ref, const std::string& message, TimePoint start, TimePoint end);

// Debug traces: disabled, they produce no output.
inline void debugLog(const RefType&, const std::string&) {}
inline void debugLogDisabled(const std::string&) {}

namespace detail {

struct OpenInterval {
  TimePoint start;
  std::string marker;
};
OpenInterval openInterval(const RefType& ref, const std::string& label);
void closeInterval(const RefType& ref, const OpenInterval& interval, const std::string& label);
void failInterval(const RefType& ref, const std::string& label, const std::exception_ptr& failure);
void reportHttpFailure(const std::string& label, const std::exception_ptr& failure);

template <typename T>
const T& maskedForLog(const T& value) {
  return value;
}
inline Params maskedForLog(const Params& params) { return maskPasswords(params); }
inline OptParams maskedForLog(const OptParams& params) { return maskPasswords(params); }
inline Uri maskedForLog(const Uri& uri) { return maskPasswords(uri); }

}  // namespace detail

// Runs the action and returns its result; writes the lua-log.txt line of its
// time under `name`. A failing action writes nothing.
template <typename Action>
std::invoke_result_t<Action&> timeLuaCall(const RefType& ref, const std::string& name,
                                          Action&& action) {
  using Result = std::invoke_result_t<Action&>;
  TimePoint start = clockReading();
  if constexpr (std::is_void_v<Result>) {
    action();
    TimePoint end = clockReading();
    writeLogLine(ref, &GlobalRefStuff::luaLog,
                 luaLogLine(elapsedMilliseconds(start, end), logText(name)));
  } else {
    Result result = action();
    TimePoint end = clockReading();
    writeLogLine(ref, &GlobalRefStuff::luaLog,
                 luaLogLine(elapsedMilliseconds(start, end), logText(name)));
    return result;
  }
}

// files-downloaded.txt: the printed URL value, two blanks, the printed parameters
// value, with the value of every "password" field written as "..." and each
// value cut to the logged length.
template <typename Url, typename ParamsValue>
void logFileRetrieval(const RefType& ref, const Url& url, const ParamsValue& params) {
  writeLogLine(ref, &GlobalRefStuff::filesDownloadedLog,
               logText(printedForm(detail::maskedForLog(url))) + "  " +
                   logText(printedForm(detail::maskedForLog(params))));
}

// timing-log.txt: the label, ": " and the printed value.
template <typename Value>
void logTimeValue(const RefType& ref, const std::string& label, const Value& value) {
  writeTimingLogLine(ref, timeValueLine(logText(label), logText(printedForm(value))));
}

// Runs the action inside a timed interval: a start line before it, an end line
// with its time after it, each marked with the number of intervals open in the
// process when it started. A failing action writes no end line: it prints
// "log:" + label + " exception: " + the failure, restores the count and passes the
// failure on. The level changes nothing.
template <typename Action>
std::invoke_result_t<Action&> logTimeIntervalAtLevel(const RefType& ref, [[maybe_unused]] int level,
                                                     const std::string& label, Action&& action) {
  using Result = std::invoke_result_t<Action&>;
  detail::OpenInterval interval = detail::openInterval(ref, label);
  if constexpr (std::is_void_v<Result>) {
    try {
      action();
    } catch (...) {
      detail::failInterval(ref, label, std::current_exception());
      throw;
    }
    detail::closeInterval(ref, interval, label);
  } else {
    Result result = [&]() -> Result {
      try {
        return action();
      } catch (...) {
        detail::failInterval(ref, label, std::current_exception());
        throw;
      }
    }();
    detail::closeInterval(ref, interval, label);
    return result;
  }
}

template <typename Action>
std::invoke_result_t<Action&> logTimeInterval(const RefType& ref, const std::string& label,
                                              Action&& action) {
  return logTimeIntervalAtLevel(ref, 10, label, std::forward<Action>(action));
}

// Runs the action; a failure prints "log_http:" + label + " exception: " + the
// failure and is passed on. Context and level change nothing; no log is written.
template <typename Action>
std::invoke_result_t<Action&> logHttpAtLevel([[maybe_unused]] const RefType& ref,
                                             [[maybe_unused]] int level, const std::string& label,
                                             Action&& action) {
  try {
    return action();
  } catch (...) {
    detail::reportHttpFailure(label, std::current_exception());
    throw;
  }
}

template <typename Action>
std::invoke_result_t<Action&> log_http(const RefType& ref, const std::string& label,
                                       Action&& action) {
  return logHttpAtLevel(ref, 10, label, std::forward<Action>(action));
}

}  // namespace brassvane
