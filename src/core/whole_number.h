// A whole number of unbounded range, kept as its canonical decimal text. Game
// data and the game API carry counts that need not fit in 64 bits.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace brassvane {

class WholeNumber {
 public:
  WholeNumber() : text_("0") {}
  explicit WholeNumber(long long n) : text_(std::to_string(n)) {}

  // An optional "-" and one or more decimal digits, nothing else; leading zeros
  // are dropped and "-0" is 0.
  static std::optional<WholeNumber> fromText(std::string_view text);

  // The decimal text: "-" for a negative number, no leading zeros.
  const std::string& text() const { return text_; }
  bool isNegative() const { return text_[0] == '-'; }
  // The value when it fits in a long long.
  std::optional<long long> toLongLong() const;

  friend bool operator==(const WholeNumber&, const WholeNumber&) = default;
  // Numeric order.
  friend std::strong_ordering operator<=>(const WholeNumber& a, const WholeNumber& b);

 private:
  std::string text_;
};

inline std::string printedForm(const WholeNumber& n) { return n.text(); }

}  // namespace brassvane
