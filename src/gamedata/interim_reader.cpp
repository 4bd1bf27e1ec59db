/*
 * Reads printed values back from text, one token at a time. A Cursor holds a position that moves
 * forward as its methods accept input; the Reader templates call these methods to build up pairs
 * and lists, and readValueMaybe finally asks whether the text is used up. Failure is a false
 * return, after which the position and the output may be partly advanced, so the caller has to
 * drop both.
 */
#include "gamedata/interim_reader.h"

#include <array>
#include <cstring>

namespace brassvane::gamedata::interim {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Control names, longest first where one is a prefix of another ("SO" / "SOH").
constexpr std::array<std::pair<const char*, int>, 34> kNamedEscapes = {{
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},  {"ACK", 6},
    {"BEL", 7},  {"BS", 8},   {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},
    {"SO", 14},  {"SI", 15},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20},
    {"NAK", 21}, {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"EM", 25},  {"SUB", 26}, {"ESC", 27},
    {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},  {"DEL", 127},
}};

// Gives the days since 1970-01-01. Years are counted from March, so that the leap day comes last,
// and grouped into eras of 400 years, which have 146097 days each. For 1970-01-01 the year becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

void Cursor::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

bool Cursor::take(char c) {
  // The white space stays consumed even when the character does not match; callers can then try
  // another one, as the list reader does with ']' and ','.
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool Cursor::atEndAllowingLineFeed() const {
  // Other trailing white space is not skipped here, so "5\n" ends properly but "5 " does not.
  return pos_ == text_.size() || (pos_ + 1 == text_.size() && text_[pos_] == '\n');
}

// Appends to out without clearing it, so the caller must pass an empty string. Text that ends
// before the closing quote fails.
bool Cursor::readText(std::string& out) {
  if (!take('"')) return false;
  while (pos_ < text_.size()) {
    char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) return false;
    char e = text_[pos_];
    const char* simple = "\"\\'abfnrtv";
    const char* mapped = "\"\\'\a\b\f\n\r\t\v";
    // strchr also finds the terminating zero of its string, so a zero byte after the backslash has
    // to be ruled out separately.
    if (const char* p = std::strchr(simple, e); p && e != '\0') {
      out.push_back(mapped[p - simple]);
      ++pos_;
    } else if (e == '&') {
      // This escape stands for no character. It separates an escape from what follows: "\12\&3" is
      // byte 12 and then the digit 3, while "\123" is the single byte 123.
      ++pos_;
    } else if (isDigit(e)) {
      long long code = 0;
      while (pos_ < text_.size() && isDigit(text_[pos_])) {
        code = code * 10 + (text_[pos_++] - '0');
        if (code > 255) return false;  // one character stands for one byte
      }
      out.push_back(static_cast<char>(code));
    } else {
      bool found = false;
      for (const auto& [name, code] : kNamedEscapes) {
        size_t len = std::strlen(name);
        if (text_.substr(pos_, len) == name) {
          // "\SOH" is SOH, not SO followed by "H".
          if (code == 14 && text_.substr(pos_, 3) == "SOH") continue;
          out.push_back(static_cast<char>(code));
          pos_ += len;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
  }
  return false;
}

// Leaves pos_ at the number's start when it fails, and the digits must follow the minus sign
// directly. Either sign has its own limit, as the negative range reaches one further.
bool Cursor::readInteger(long long& out) {
  skipSpace();
  bool negative = pos_ < text_.size() && text_[pos_] == '-';
  size_t start = negative ? pos_ + 1 : pos_;
  size_t end = start;
  unsigned long long value = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  while (end < text_.size() && isDigit(text_[end])) {
    unsigned digit = static_cast<unsigned>(text_[end] - '0');
    // Tests before multiplying, so value cannot overflow. With limit 9223372036854775807 and a
    // last digit 8, the bound is 922337203685477579, so 9223372036854775808 is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++end;
  }
  if (end == start) return false;
  pos_ = end;
  out = negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
  return true;
}

bool Cursor::readTime(std::chrono::system_clock::time_point& out) {
  skipSpace();
  auto number = [&](size_t digits, long long& value) {
    if (pos_ + digits > text_.size()) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!isDigit(text_[pos_ + i])) return false;
      value = value * 10 + (text_[pos_ + i] - '0');
    }
    pos_ += digits;
    return true;
  };
  auto literal = [&](std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  };
  long long y, mo, d, h, mi, s;
  if (!number(4, y) || !literal("-") || !number(2, mo) || !literal("-") || !number(2, d) ||
      !literal(" ") || !number(2, h) || !literal(":") || !number(2, mi) || !literal(":") ||
      !number(2, s)) {
    return false;
  }
  // A second of 60 is accepted and simply added, so 23:59:60 gives the same time as 00:00:00 of
  // the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  long long nanos = 0;
  if (literal(".")) {
    size_t digits = 0;
    while (pos_ < text_.size() && isDigit(text_[pos_])) {
      // Digits after the ninth are read but dropped, and more than twelve fail. Shorter fractions
      // are scaled up below: ".5" becomes 500000000 nanoseconds.
      if (digits < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    if (digits == 0 || digits > 12) return false;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (!literal(" UTC")) return false;
  using namespace std::chrono;
  long long secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + s;
  out = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
  return true;
}

}  // namespace brassvane::gamedata::interim
