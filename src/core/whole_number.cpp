/*
 * Parses, narrows and orders whole numbers held as decimal text, relying on the form fromText
 * produces: without leading zeros or "-0", a longer text of the same sign has the larger
 * magnitude.
 */
#include "core/whole_number.h"

#include <charconv>

namespace brassvane {

std::optional<WholeNumber> WholeNumber::fromText(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  size_t first = digits.find_first_not_of('0');
  WholeNumber n;
  if (first == std::string_view::npos) return n;  // All zeros, whatever the sign.
  // "-007" has the digits "007" with the first non-zero at index 2, so "-7" is kept.
  n.text_ = (negative ? "-" : "") + std::string(digits.substr(first));
  return n;
}

std::optional<long long> WholeNumber::toLongLong() const {
  long long value = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  // A value beyond the range, such as "9223372036854775808", sets `ec` and gives nothing.
  if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
  return value;
}

std::strong_ordering operator<=>(const WholeNumber& a, const WholeNumber& b) {
  bool an = a.isNegative(), bn = b.isNegative();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // Same sign: the longer magnitude is the larger one; equal lengths compare by digits.
  std::strong_ordering magnitude = a.text_.size() <=> b.text_.size();
  if (magnitude == 0) magnitude = a.text_.compare(b.text_) <=> 0;
  // Among negatives the order turns round: "-12" is longer than "-5", hence less.
  if (an) return 0 <=> magnitude;
  return magnitude;
}

}  // namespace brassvane
