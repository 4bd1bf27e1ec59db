// A JSON number kept as decimal text: the source text of a number read from JSON,
// all digits of a whole double, or the shortest text of any other double. Its
// value is the exact decimal value of that text; it is converted only where a
// caller asks (nearest double, whole number rounded half to even).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brassvane {

// A JSON text that does not read, or a JSON value that cannot be written or
// converted as asked.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The length of the longest start of text in JSON number form, 0 when there is
// none: a fraction or an exponent counts only when it is complete, so "1.e5"
// gives 1 and "-" gives 0.
size_t jsonNumberLength(std::string_view text);

class JsonNumber {
 public:
  // The number 0.
  JsonNumber() : text_("0") {}

  // A number from its text in JSON number form ("-12", "1.5e3"); anything else
  // raises JsonError.
  static JsonNumber fromText(std::string text);
  // The exact value of a finite double; infinity and not-a-number have no JSON
  // form and raise JsonError.
  static JsonNumber fromDouble(double value);
  static JsonNumber fromInteger(long long value);

  // The text the number was made from.
  const std::string& text() const { return text_; }

  // Whether the value is a whole number (3, 3.0, 1e300, -0).
  bool isWhole() const;

  // The double nearest to the exact value (a tie goes to the even one); out of
  // range gives an infinity or zero of the number's sign.
  double toDouble() const;

  // The exact value rounded to a whole number, an exact half to the even
  // neighbour, as decimal digits with "-" in front when negative ("10.5" gives
  // "10", "2.5e-1" gives "0"). Raises JsonError when the result would have more
  // than kMaxWholeDigits digits.
  std::string roundedIntegerText() const;
  // The same as a long long; raises JsonError when it does not fit.
  long long roundedInteger() const;

  // The number as JSON text: a whole number as an integer with all its digits
  // and no fraction or exponent, any other number as its text (which reads back
  // as the same value). A whole number with more than kMaxWholeDigits digits is
  // written in exponent form, so that a short text cannot grow without bound.
  std::string jsonText() const;

  // Equal exact values (so "3", "3.0" and "0.3e1" are equal, and 0 equals -0).
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

  static constexpr long long kMaxWholeDigits = 4096;

 private:
  explicit JsonNumber(std::string text) : text_(std::move(text)) {}

  std::string text_;  // Always in JSON number form.
};

}  // namespace brassvane
