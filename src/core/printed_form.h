// The printed value form: the one text encoding of stored values (cache files,
// map files, page-load rows, log lines) and of texts shown in messages.
// printedForm(x) writes a value; readValueMaybe (core/printed_reader.h) reads one back.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/printed_reader.h"
#include "core/uri.h"
#include "core/whole_number.h"

namespace brassvane {

// A text in printed form: quoted and escaped, ASCII only.
std::string printedText(std::string_view text);

// The date and time of day, "2026-12-19 15:55:18.5" (no point for whole
// seconds), in UTC or in the local zone; `parts` receives the broken-down time.
std::string dateAndTimeText(std::chrono::system_clock::time_point t, bool local, std::tm* parts);

// The UTC time text: "2026-12-19 15:55:18.5 UTC" (no point for whole seconds),
// to the microsecond (finer parts dropped, toward the past).
std::string printedTime(std::chrono::system_clock::time_point t);

inline std::string printedForm(const std::string& s) { return printedText(s); }
inline std::string printedForm(std::string_view s) { return printedText(s); }
inline std::string printedForm(const char* s) { return printedText(s); }
inline std::string printedForm(long long n) { return std::to_string(n); }
inline std::string printedForm(int n) { return std::to_string(n); }
inline std::string printedForm(long n) { return std::to_string(n); }
inline std::string printedForm(const Uri& uri) { return uri.printed(); }
inline std::string printedForm(std::chrono::system_clock::time_point t) { return printedTime(t); }
std::string printedForm(const std::map<std::string, std::string>& map);

// True when a printed value must be parenthesised after "Just": it is negative,
// or it holds a space outside its quoted texts ("fromList [...]", a time).
bool printedFormNeedsParentheses(std::string_view printed);

template <typename T>
std::string printedForm(const std::vector<T>& list);
template <typename A, typename B>
std::string printedForm(const std::pair<A, B>& pair);
template <typename... Ts>
std::string printedForm(const std::tuple<Ts...>& tuple);
template <typename T>
std::string printedForm(const std::optional<T>& value);

template <typename T>
std::string printedForm(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += printedForm(list[i]);
  }
  return out + "]";
}

template <typename A, typename B>
std::string printedForm(const std::pair<A, B>& pair) {
  return "(" + printedForm(pair.first) + "," + printedForm(pair.second) + ")";
}

template <typename... Ts>
std::string printedForm(const std::tuple<Ts...>& tuple) {
  std::string out = "(";
  std::apply(
      [&](const auto&... items) {
        bool first = true;
        ((out += (first ? "" : ","), out += printedForm(items), first = false), ...);
      },
      tuple);
  return out + ")";
}

template <typename T>
std::string printedForm(const std::optional<T>& value) {
  if (!value) return "Nothing";
  std::string inner = printedForm(*value);
  if (printedFormNeedsParentheses(inner)) {
    return "Just (" + inner + ")";
  }
  return "Just " + inner;
}

}  // namespace brassvane
