// Interim reader of the printed value form for the data-file code, used until
// the shared reader readValueMaybe<T> of core/printed_form.h is available.
// Reads texts, integers, lists, pairs and UTC times exactly as the writer
// writes them (white space allowed before every token, at most one line feed
// after the value).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brassvane::gamedata::interim {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  void skipSpace();
  bool take(char c);  // after skipping white space
  bool atEndAllowingLineFeed() const;
  bool readText(std::string& out);
  bool readInteger(long long& out);
  bool readTime(std::chrono::system_clock::time_point& out);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

template <typename T>
struct Reader;

template <>
struct Reader<std::string> {
  static bool read(Cursor& c, std::string& out) { return c.readText(out); }
};
template <>
struct Reader<long long> {
  static bool read(Cursor& c, long long& out) { return c.readInteger(out); }
};
template <>
struct Reader<int> {
  static bool read(Cursor& c, int& out) {
    long long v;
    if (!c.readInteger(v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
  }
};
template <>
struct Reader<std::chrono::system_clock::time_point> {
  static bool read(Cursor& c, std::chrono::system_clock::time_point& out) { return c.readTime(out); }
};
template <typename A, typename B>
struct Reader<std::pair<A, B>> {
  static bool read(Cursor& c, std::pair<A, B>& out) {
    return c.take('(') && Reader<A>::read(c, out.first) && c.take(',') &&
           Reader<B>::read(c, out.second) && c.take(')');
  }
};
template <typename T>
struct Reader<std::vector<T>> {
  static bool read(Cursor& c, std::vector<T>& out) {
    if (!c.take('[')) return false;
    if (c.take(']')) return true;
    do {
      T item{};
      if (!Reader<T>::read(c, item)) return false;
      out.push_back(std::move(item));
    } while (c.take(','));
    return c.take(']');
  }
};

template <typename T>
std::optional<T> readValueMaybe(std::string_view text) {
  Cursor c(text);
  T value{};
  if (!Reader<T>::read(c, value) || !c.atEndAllowingLineFeed()) return std::nullopt;
  return value;
}

}  // namespace brassvane::gamedata::interim
