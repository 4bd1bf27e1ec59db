/*
 * Formats request timing lines and queues them so that the file write happens later on the main
 * log channel, masks password fields, and prints console lines, including those for failed reads.
 */
#include "client/request_log.h"

#include <cstdio>
#include <iostream>

#include "core/errors.h"
#include "core/printed_form.h"

namespace brassvane::client {

void logRequestTime(const RefType& ref, const std::string& message, TimePoint start,
                    TimePoint end) {
  TimePoint now = Clock::now();
  // Counting in microseconds keeps the fraction: 1234 microseconds become 1.234 and print as
  // 1.2ms.
  double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()) /
      1000.0;
  std::string time_text = printedTime(now);
  char head[96];
  std::snprintf(head, sizeof head, "[%-35s] [%8.1fms] ", time_text.c_str(), ms);
  std::string line = head + message;
  if (!ref.logStuff.mainLogChannel || !ref.globalStuff) return;
  std::shared_ptr<LogFile> log = ref.globalStuff->httpLog;
  // The closure shares ownership of the log, so the file object lives until the queued write has
  // run.
  ref.logStuff.mainLogChannel->push([log, line = std::move(line)] {
    if (log) log->writeLine(line);
  });
}

OptParams fieldsForLog(const OptParams& fields) {
  if (!fields) return fields;
  // Masking works on a copy; the caller's fields keep their real values.
  Params masked = *fields;
  for (auto& [name, value] : masked) {
    if (name == "password") value = "...";
  }
  return masked;
}

void consoleLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::cout << line << std::flush;
}

namespace detail {
void reportReadFailure(const std::string& label, const std::exception_ptr& failure) {
  consoleLine("log_http:" + label + " exception: " + shownFailure(failure));
}
}  // namespace detail

}  // namespace brassvane::client
