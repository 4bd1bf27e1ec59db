#include "core/text_log.h"

#include <chrono>
#include <cstdio>

#include "core/console.h"
#include "core/errors.h"

namespace brassvane {

namespace {

// A number in fixed-point notation with one digit after the point, padded with
// blanks on the left to at least `width` characters.
std::string fixedTenths(double value, int width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.1f", width, value);
  return buf;
}

// The text padded with blanks on the right to at least `width` characters.
std::string padRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

GlobalRefStuff& globals(const RefType& ref) {
  if (!ref.globalStuff) throw InternalError("Context has no globalStuff");
  return *ref.globalStuff;
}

// The action that writes the line to the handle; the handle is taken now, the
// write happens in the log-writer thread.
LogAction lineAction(const RefType& ref, LogHandle log, std::string line) {
  std::shared_ptr<LogFile> file = globals(ref).*log;
  return [file = std::move(file), line = std::move(line)] {
    if (!file) throw InternalError("Text log is not open");
    // Whatever a caller put in the line, no password reaches a text log.
    file->writeLine(maskPasswordsInText(line));
  };
}

// As lineAction, with the line put together in the log-writer thread: the
// timing lines of every step of a page cost their thread only the queuing.
template <typename MakeLine>
LogAction madeLineAction(const RefType& ref, LogHandle log, MakeLine make_line) {
  std::shared_ptr<LogFile> file = globals(ref).*log;
  return [file = std::move(file), make_line = std::move(make_line)] {
    if (!file) throw InternalError("Text log is not open");
    file->writeLine(maskPasswordsInText(make_line()));
  };
}

}  // namespace

TimePoint clockReading() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

double elapsedMilliseconds(TimePoint start, TimePoint end) {
  // The difference is an exact count of clock ticks; one division rounds it.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(ticks) / 1e6;
}

std::string depthMarker(long long depth) {
  return depth > 0 ? std::string(static_cast<size_t>(depth), ':') : std::string();
}

std::string luaLogLine(double milliseconds, const std::string& name) {
  return "[" + fixedTenths(milliseconds, 8) + "ms] " + name;
}

std::string httpLogLine(TimePoint now, double milliseconds, const std::string& message) {
  return "[" + padRight(printedTime(now), 35) + "] [" + fixedTenths(milliseconds, 8) + "ms] " +
         message;
}

std::string timeValueLine(const std::string& label, const std::string& printed_value) {
  return label + ": " + printed_value;
}

std::string intervalStartLine(TimePoint start, const std::string& marker,
                              const std::string& label) {
  return "  [" + padRight(printedTime(start), 35) + " " + marker + ">] " + label;
}

std::string intervalEndLine(TimePoint end, const std::string& marker, const std::string& label,
                            double milliseconds) {
  return "  [" + padRight(printedTime(end), 35) + " " + marker + "<] " + label + " (" +
         fixedTenths(milliseconds, 7) + "ms)";
}

std::string logText(std::string_view text) {
  std::string masked = maskPasswordsInText(text);
  if (masked.size() <= kLoggedTextLimit) return masked;
  const size_t whole = masked.size();
  masked.resize(kLoggedTextLimit);
  return masked + "...[" + std::to_string(whole) + " bytes]";
}

void writeLogAction(const RefType& ref, LogAction action) {
  refRequestLogChannel(ref).push(std::move(action));
}

void writeLogLine(const RefType& ref, LogHandle log, std::string line) {
  writeLogAction(ref, lineAction(ref, log, std::move(line)));
}

void writeTimingLogLine(const RefType& ref, std::string line) {
  writeLogLine(ref, &GlobalRefStuff::timingLog, std::move(line));
}

void logHttpTime(const RefType& ref, const std::string& message, TimePoint start, TimePoint end) {
  TimePoint now = clockReading();
  if (!ref.logStuff.mainLogChannel) throw InternalError("Context has no mainLogChannel");
  ref.logStuff.mainLogChannel->push(
      madeLineAction(ref, &GlobalRefStuff::httpLog,
                     [now, ms = elapsedMilliseconds(start, end), message] {
                       return httpLogLine(now, ms, logText(message));
                     }));
}

namespace detail {

OpenInterval openInterval(const RefType& ref, const std::string& label) {
  OpenInterval interval{clockReading(), depthMarker(refTimingDepth(ref).load())};
  writeLogAction(ref, madeLineAction(ref, &GlobalRefStuff::timingLog,
                                     [start = interval.start, marker = interval.marker, label] {
                                       return intervalStartLine(start, marker, logText(label));
                                     }));
  refTimingDepth(ref).fetch_add(1);
  return interval;
}

void closeInterval(const RefType& ref, const OpenInterval& interval, const std::string& label) {
  refTimingDepth(ref).fetch_sub(1);
  TimePoint end = clockReading();
  writeLogAction(ref, madeLineAction(ref, &GlobalRefStuff::timingLog,
                                     [end, start = interval.start, marker = interval.marker,
                                      label] {
                                       return intervalEndLine(end, marker, logText(label),
                                                              elapsedMilliseconds(start, end));
                                     }));
}

void failInterval(const RefType& ref, const std::string& label, const std::exception_ptr& failure) {
  consoleLine("log:" + logText(label) + " exception: " + shownFailure(failure));
  refTimingDepth(ref).fetch_sub(1);
}

void reportHttpFailure(const std::string& label, const std::exception_ptr& failure) {
  consoleLine("log_http:" + logText(label) + " exception: " + shownFailure(failure));
}

}  // namespace detail

}  // namespace brassvane
