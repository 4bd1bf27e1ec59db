/*
 * Holds the "status" object of an API reply and reads typed members from it. Construction keeps a
 * parse failure as text instead of raising it; status() raises it later, and text() and number()
 * go through status(), so the named getters fail the same way. A bad reply therefore shows up at
 * the first read, not when the object is built.
 */
#include "state/api_info.h"

#include <stdexcept>

#include "core/errors.h"
#include "core/printed_reader.h"

namespace brassvane::state {

namespace {

// n + 1 on the decimal text, so that no count is bounded.
WholeNumber plusOne(const WholeNumber& n) {
  // Below 2^62 adding one cannot overflow, and every negative that fits a long long goes this way
  // too.
  if (auto small = n.toLongLong(); small && *small < (1LL << 62)) return WholeNumber(*small + 1);
  if (n.isNegative()) {
    // -m + 1 = -(m - 1); m has more than 18 digits here, so it stays negative.
    std::string digits = n.text().substr(1);
    // Borrow: trailing zeros become nines and the digit before them drops by one, as in 5200 to
    // 5199.
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '0') digits[--i] = '9';
    --digits[i - 1];
    return *WholeNumber::fromText("-" + digits);
  }
  std::string digits = n.text();
  // Carry: 1299 becomes 1300. With nines only, as in 999, i reaches 0 and leaves 000, which then
  // gets a leading 1.
  size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i - 1];
  }
  return *WholeNumber::fromText(digits);
}

}  // namespace

ApiInfo::ApiInfo(const std::string& status_text) {
  try {
    JsonValue doc = readJson(status_text);
    if (const JsonValue* status = doc.find("status"); status && status->isObject()) {
      status_ = *status;
    } else {
      failure_ = "API status has no \"status\" object";
    }
  } catch (const JsonError& e) {
    failure_ = std::string("API status is not JSON: ") + e.what();
  }
}

const JsonValue& ApiInfo::status() const {
  if (!status_) throw std::runtime_error(failure_);
  return *status_;
}

std::string ApiInfo::text(const char* member) const {
  const JsonValue* v = status().find(member);
  if (!v || !v->isString()) throw InternalError(std::string("Error parsing API text ") + member);
  return *v->getString();
}

// Takes three forms: a JSON number, rounded to an integer; null, read as 0; and a string holding a
// whole number. A string that does not read raises runtime_error, while a missing member or
// another type raises InternalError.
WholeNumber ApiInfo::number(const char* member) const {
  const JsonValue* v = status().find(member);
  if (v && v->isNumber()) return *WholeNumber::fromText(v->getNumber()->roundedIntegerText());
  if (v && v->isNull()) return WholeNumber(0);
  if (v && v->isString()) {
    auto n = readValueMaybe<WholeNumber>(*v->getString());
    if (!n) throw std::runtime_error(std::string("API number ") + member + " does not read: " + *v->getString());
    return *n;
  }
  throw InternalError(std::string("Error parsing API number ") + member);
}

std::string ApiInfo::name() const { return text("name"); }
WholeNumber ApiInfo::turnsPlayed() const { return number("turnsplayed"); }
// An "ascensions" value of 41 gives 42.
WholeNumber ApiInfo::ascension() const { return plusOne(number("ascensions")); }
WholeNumber ApiInfo::daysThisRun() const { return number("daysthisrun"); }
std::string ApiInfo::pwd() const { return text("pwd"); }

ApiInfo parseApiInfo(const std::string& status_text) { return ApiInfo(status_text); }

ApiInfo getApiInfo(const RefType& ref) { return ApiInfo(readstatus(ref)); }

long long smallNumber(const WholeNumber& n, const std::string& what) {
  auto small = n.toLongLong();
  if (!small) throw InternalError("Number out of range for " + what + ": " + n.text());
  return *small;
}

}  // namespace brassvane::state
