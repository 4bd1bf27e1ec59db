#include "core/printed_reader.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "core/printed_form.h"

namespace brassvane {

namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr int kMaxDepth = 1000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' ||
         c == '\'';
}

struct ControlName {
  std::string_view name;
  unsigned char code;
};

// The ASCII control names a text escape may use. Three-letter names come first so
// that the longest name matches: "\SOH" is SOH, never SO followed by "H".
constexpr std::array<ControlName, 34> kControlNames = {{
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},
    {"ACK", 6},  {"BEL", 7},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19},
    {"DC4", 20}, {"NAK", 21}, {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"SUB", 26},
    {"ESC", 27}, {"DEL", 127}, {"BS", 8},  {"HT", 9},   {"LF", 10},  {"VT", 11},
    {"FF", 12},  {"CR", 13},  {"SO", 14},  {"SI", 15},  {"EM", 25},  {"FS", 28},
    {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},
}};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<PrintedNode> parseWhole() {
    PrintedNode node;
    if (!value(node, false)) return std::nullopt;
    // Only one final line feed may follow the value.
    std::string_view rest = s_.substr(i_);
    if (!rest.empty() && rest != "\n") return std::nullopt;
    return node;
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }

  // The keyword at the current position, as a whole identifier.
  bool keyword(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    size_t after = i_ + word.size();
    if (after < s_.size() && isIdentChar(s_[after])) return false;
    i_ = after;
    return true;
  }

  // `atomic`: the argument of Just, which must be parenthesised when it is a
  // negative number or a value written with spaces (Just, fromList, a time).
  bool value(PrintedNode& out, bool atomic) {
    skipSpace();
    if (atEnd()) return false;
    if (++depth_ > kMaxDepth) return false;
    bool ok = valueAfterSpace(out, atomic);
    --depth_;
    return ok;
  }

  bool valueAfterSpace(PrintedNode& out, bool atomic) {
    char c = s_[i_];
    if (c == '"') return text(out);
    if (c == '[') {
      ++i_;
      out.kind = PrintedNode::Kind::kList;
      return elements(out, ']');
    }
    if (c == '(') {
      ++i_;
      if (!elements(out, ')')) return false;
      // One element in parentheses is that element; none or several, a tuple.
      if (out.children.size() == 1) {
        PrintedNode inner = std::move(out.children[0]);
        out = std::move(inner);
      } else {
        out.kind = PrintedNode::Kind::kTuple;
      }
      return true;
    }
    if (c == '-' || isDigit(c)) return number(out, atomic);
    if (keyword("Nothing")) {
      out.kind = PrintedNode::Kind::kNothing;
      return true;
    }
    if (atomic) return false;
    if (keyword("Just")) {
      out.kind = PrintedNode::Kind::kJust;
      out.children.resize(1);
      return value(out.children[0], true);
    }
    if (keyword("fromList")) {
      out.kind = PrintedNode::Kind::kFromList;
      out.children.resize(1);
      return value(out.children[0], true) && out.children[0].kind == PrintedNode::Kind::kList;
    }
    return false;
  }

  // The elements up to `close`, separated by commas; the opening bracket is read.
  bool elements(PrintedNode& out, char close) {
    skipSpace();
    if (peek() == close) {
      ++i_;
      return true;
    }
    for (;;) {
      out.children.emplace_back();
      if (!value(out.children.back(), false)) return false;
      skipSpace();
      char c = peek();
      ++i_;
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  size_t digits() {
    size_t start = i_;
    while (!atEnd() && isDigit(s_[i_])) ++i_;
    return i_ - start;
  }

  bool number(PrintedNode& out, bool atomic) {
    size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) {
      if (atomic) return false;
      ++i_;
    }
    size_t count = digits();
    if (count == 0) return false;
    if (peek() == '-') {
      // Digits directly followed by "-" begin a date.
      if (negative || atomic || count != 4) return false;
      i_ = start;
      return timeValue(out);
    }
    out.kind = PrintedNode::Kind::kNumber;
    out.text.assign(s_.substr(start, i_ - start));
    return true;
  }

  // Exactly `n` digits as a number.
  bool fixedDigits(size_t n, int& value) {
    if (i_ + n > s_.size()) return false;
    value = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    i_ += n;
    return true;
  }

  bool literal(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  bool blanks() {
    size_t start = i_;
    while (peek() == ' ' || peek() == '\t') ++i_;
    return i_ > start;
  }

  // "2026-12-19 15:55:18.5 UTC": date, time of day with an optional fraction of
  // up to twelve digits (kept to the clock's nanoseconds), and the zone UTC.
  bool timeValue(PrintedNode& out) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    if (!fixedDigits(4, y) || !literal('-') || !fixedDigits(2, mo) || !literal('-') ||
        !fixedDigits(2, d) || !blanks() || !fixedDigits(2, h) || !literal(':') ||
        !fixedDigits(2, mi) || !literal(':') || !fixedDigits(2, sec)) {
      return false;
    }
    long long nanos = 0;
    if (literal('.')) {
      size_t start = i_;
      size_t count = digits();
      if (count == 0 || count > 12) return false;
      for (size_t k = 0; k < 9; ++k) {
        nanos = nanos * 10 + (k < count ? s_[start + k] - '0' : 0);
      }
    }
    if (!blanks() || !keyword("UTC")) return false;
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || sec > 59) return false;
    long long days = sys_days(date).time_since_epoch().count();
    long long seconds = days * 86400 + h * 3600 + mi * 60 + sec;
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr long long kMaxSeconds = 9'200'000'000LL;
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return false;
    out.kind = PrintedNode::Kind::kTime;
    out.time = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(seconds * 1'000'000'000LL + nanos)));
    return true;
  }

  bool text(PrintedNode& out) {
    ++i_;  // The opening quote.
    out.kind = PrintedNode::Kind::kText;
    for (;;) {
      if (atEnd()) return false;
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.text.push_back(c);  // Any other byte stands for itself.
        continue;
      }
      if (!escape(out.text)) return false;
    }
  }

  // A character code in base `base`, as many digits as follow; at most 255.
  bool code(int base, std::string& into) {
    unsigned value = 0;
    size_t count = 0;
    for (; !atEnd(); ++i_, ++count) {
      char c = s_[i_];
      int d;
      if (isDigit(c)) {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      if (d >= base) break;
      // Past 255 the text is refused; keep the value bounded while scanning on.
      value = value * base + d;
      if (value > 255) value = 256;
    }
    if (count == 0 || value > 255) return false;
    into.push_back(static_cast<char>(value));
    return true;
  }

  // After a backslash.
  bool escape(std::string& into) {
    if (atEnd()) return false;
    char c = s_[i_];
    switch (c) {
      case 'a': into.push_back('\a'); break;
      case 'b': into.push_back('\b'); break;
      case 'f': into.push_back('\f'); break;
      case 'n': into.push_back('\n'); break;
      case 'r': into.push_back('\r'); break;
      case 't': into.push_back('\t'); break;
      case 'v': into.push_back('\v'); break;
      case '\\': into.push_back('\\'); break;
      case '"': into.push_back('"'); break;
      case '\'': into.push_back('\''); break;
      case '&': break;  // The empty escape.
      case 'x':
        ++i_;
        return code(16, into);
      case 'o':
        ++i_;
        return code(8, into);
      case '^': {
        // \^@ to \^_: codes 0 to 31.
        if (i_ + 1 >= s_.size() || s_[i_ + 1] < '@' || s_[i_ + 1] > '_') return false;
        into.push_back(static_cast<char>(s_[i_ + 1] - '@'));
        i_ += 2;
        return true;
      }
      default:
        if (isDigit(c)) return code(10, into);
        if (isSpace(c)) {
          // A gap: white space between two backslashes stands for nothing.
          skipSpace();
          return literal('\\');
        }
        for (const auto& entry : kControlNames) {
          if (s_.substr(i_, entry.name.size()) == entry.name) {
            into.push_back(static_cast<char>(entry.code));
            i_ += entry.name.size();
            return true;
          }
        }
        return false;
    }
    ++i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<PrintedNode> parsePrintedValue(std::string_view text) {
  return Parser(text).parseWhole();
}

std::optional<Uri> readUriMaybe(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  std::string_view rest = text.substr(start);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (isSpace(c)) return std::nullopt;
  }
  return parseUri(std::string(rest));
}

long long read_e(std::string_view text) {
  if (auto value = readValueMaybe<long long>(text)) return *value;
  throw std::runtime_error("read_e error: for type Maybe Int: (" + printedText(text) +
                           ",Nothing)");
}

}  // namespace brassvane
