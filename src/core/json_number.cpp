#include "core/json_number.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace brassvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

size_t jsonNumberLength(std::string_view text) {
  size_t i = 0;
  auto digitsFrom = [&](size_t at) {
    while (at < text.size() && isDigit(text[at])) ++at;
    return at;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !isDigit(text[i])) return 0;
  i = text[i] == '0' ? i + 1 : digitsFrom(i);
  if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) i = digitsFrom(i + 1);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t at = i + 1;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (at < text.size() && isDigit(text[at])) i = digitsFrom(at);
  }
  return i;
}

namespace {

// Whether text is a number in JSON form: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumberText(std::string_view t) {
  const size_t length = jsonNumberLength(t);
  return length > 0 && length == t.size();
}

// The exact value of a number text: digits * 10^exponent, the digits without
// leading or trailing zeros (empty for zero, which is never negative).
struct Decimal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;

  bool isZero() const { return digits.empty(); }
  bool isWhole() const { return isZero() || exponent >= 0; }
  // The number of digits of the whole part, when whole.
  long long wholeDigitCount() const { return static_cast<long long>(digits.size()) + exponent; }
};

// Exponents beyond this are kept at it: such a number is far outside anything
// that is converted or written digit by digit, and the sums below cannot overflow.
constexpr long long kExponentBound = 1'000'000'000'000'000LL;

Decimal decimalOf(std::string_view t) {
  Decimal d;
  size_t i = 0;
  if (t[i] == '-') {
    d.negative = true;
    ++i;
  }
  long long fraction_digits = 0;
  bool in_fraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (in_fraction) ++fraction_digits;
    if (d.digits.empty() && t[i] == '0') continue;  // a leading zero
    d.digits.push_back(t[i]);
  }
  long long exponent = 0;
  if (i < t.size()) {
    ++i;
    bool minus = false;
    if (t[i] == '+' || t[i] == '-') minus = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exponent < kExponentBound) exponent = exponent * 10 + (t[i] - '0');
    }
    if (exponent > kExponentBound) exponent = kExponentBound;
    if (minus) exponent = -exponent;
  }
  d.exponent = exponent - fraction_digits;
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  if (d.digits.empty()) {
    d.negative = false;
    d.exponent = 0;
  }
  return d;
}

// Adds one to a string of decimal digits.
void incrementDigits(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

std::string withSign(bool negative, std::string digits) {
  if (negative && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

// The "C" locale, so that reading a double never depends on the process locale.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

JsonNumber JsonNumber::fromText(std::string text) {
  if (!isJsonNumberText(text)) throw JsonError("Not a JSON number: " + text);
  return JsonNumber(std::move(text));
}

JsonNumber JsonNumber::fromDouble(double value) {
  if (!std::isfinite(value)) {
    throw JsonError(std::string("JSON has no form for the number ") +
                    (std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf"));
  }
  if (std::trunc(value) == value) {
    // All digits of a whole double: its shortest text ("1e+23") would stand for
    // another whole number (10^23 instead of 99999999999999991611392). glibc's
    // printf writes the exact decimal value, and "%.0f" has no locale-dependent
    // character. The largest double has 309 digits.
    char whole[400];
    int length = std::snprintf(whole, sizeof whole, "%.0f", value);
    return JsonNumber(std::string(whole, static_cast<size_t>(length)));
  }
  char buffer[64];
  // The shortest text that reads back as the same double ("2.5", "1e-300"). A
  // double with a fraction is below 2^52, where the shortest text always has a
  // fraction too, so the text is never taken for a whole number.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return JsonNumber(std::string(buffer, result.ptr));
}

JsonNumber JsonNumber::fromInteger(long long value) { return JsonNumber(std::to_string(value)); }

bool JsonNumber::isWhole() const { return decimalOf(text_).isWhole(); }

double JsonNumber::toDouble() const {
  // glibc's strtod rounds correctly, ties to even, and gives HUGE_VAL or zero
  // out of range.
  return strtod_l(text_.c_str(), nullptr, cLocale());
}

std::string JsonNumber::roundedIntegerText() const {
  Decimal d = decimalOf(text_);
  if (d.isZero()) return "0";
  if (d.exponent >= 0) {
    if (d.wholeDigitCount() > kMaxWholeDigits) {
      throw JsonError("JSON number too large for a whole number: " + text_);
    }
    d.digits.append(static_cast<size_t>(d.exponent), '0');
    return withSign(d.negative, std::move(d.digits));
  }
  long long whole_count = d.wholeDigitCount();
  if (whole_count < 0) return "0";  // below 0.1 in size
  std::string whole = d.digits.substr(0, static_cast<size_t>(whole_count));
  std::string_view fraction = std::string_view(d.digits).substr(static_cast<size_t>(whole_count));
  // The fraction is not empty and ends in a non-zero digit, so it is exactly
  // one half only when it is the single digit 5.
  bool round_up;
  if (fraction[0] != '5') {
    round_up = fraction[0] > '5';
  } else if (fraction.size() > 1) {
    round_up = true;
  } else {
    round_up = !whole.empty() && (whole.back() - '0') % 2 == 1;
  }
  if (whole.empty()) whole = "0";
  if (round_up) incrementDigits(whole);
  return withSign(d.negative, std::move(whole));
}

long long JsonNumber::roundedInteger() const {
  std::string digits = roundedIntegerText();
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw JsonError("JSON number out of range for a whole number: " + text_);
  }
  return value;
}

std::string JsonNumber::jsonText() const {
  Decimal d = decimalOf(text_);
  if (!d.isWhole()) return text_;
  if (d.isZero()) return "0";
  if (d.wholeDigitCount() > kMaxWholeDigits) {
    return withSign(d.negative, d.digits + "e" + std::to_string(d.exponent));
  }
  d.digits.append(static_cast<size_t>(d.exponent), '0');
  return withSign(d.negative, std::move(d.digits));
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  if (a.text_ == b.text_) return true;
  Decimal x = decimalOf(a.text_);
  Decimal y = decimalOf(b.text_);
  return x.negative == y.negative && x.exponent == y.exponent && x.digits == y.digits;
}

}  // namespace brassvane
