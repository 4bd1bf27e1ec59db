// The log lines and console lines of the game-server client, in one place: the
// http-log.txt timing line, the reporting wrapper around answer reads, the
// password masking of logged form fields and whole console lines.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.h"

namespace brassvane::client {

// Queues on the context's main log channel the http-log.txt line
// "[%-35s] [%8.1fms] %s" of the time now, the time from start to end and the message.
void logRequestTime(const RefType& ref, const std::string& message, TimePoint start,
                    TimePoint end);

// Form fields as they may be logged: the value of every "password" field is "...".
OptParams fieldsForLog(const OptParams& fields);

// One line on standard output, written whole.
void consoleLine(std::string_view text);

namespace detail {
void reportReadFailure(const std::string& label, const std::exception_ptr& failure);
}

// Runs the action; a failure prints "log_http:" + label + " exception: " + the
// failure and is passed on.
template <typename Action>
auto logHttpStep(const RefType& /*ref*/, int /*level*/, const std::string& label,
                 Action&& action) {
  try {
    return std::forward<Action>(action)();
  } catch (...) {
    detail::reportReadFailure(label, std::current_exception());
    throw;
  }
}

}  // namespace brassvane::client
