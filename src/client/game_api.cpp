/*
 * Asks the game's JSON API for data and converts the replies into typed values. Status readers
 * take their text from readstatus, decode it and pick out a member, while getStatus fetches and
 * checks a fresh reply itself. Errors come at two moments: some are thrown during the call, others
 * are caught in a Deferred and raised when the value is read, so moving a step into or out of
 * Deferred::of changes when callers see its failure. The last parsed ApiInfo is held in a static
 * shared by all callers.
 */
#include "client/game_api.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "client/page_fetch.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/last_result.h"
#include "core/printed_form.h"
#include "core/settings.h"

namespace brassvane::client {

namespace {

// The text of `what` goes into the query unescaped, so it must already be fit for a URL.
std::string apiQueryPrefix(const std::string& what) {
  return "/api.php?what=" + what + "&for=brassvane+" + programVersion + "+by+Orvel&format=json";
}

// Prints a reply that could not be read as JSON, as one output.
void printBadReply(const std::string& what, const std::string& text) {
  consoleLine("API " + what + " returned:\n  ===\n\n" + text + "\n\n  ===\n\n");
}

JsonValue decodeObject(const std::string& text) {
  JsonValue value = readJson(text);
  if (!value.isObject()) {
    throw std::runtime_error(std::string("API reply is a JSON ") + jsonKindName(value.kind()) +
                             ", not an object");
  }
  return value;
}

// The result points into `object` and is valid only as long as that lives; callers copy it before
// the object goes.
const JsonValue& memberOf(const JsonValue& object, const std::string& name) {
  const JsonValue* member = object.find(name);
  if (!member) throw std::runtime_error("API reply has no member \"" + name + "\"");
  return *member;
}

WholeNumber roundedWhole(const JsonNumber& number) {
  // The rounded text is always an optional "-" and digits.
  return *WholeNumber::fromText(number.roundedIntegerText());
}

// A whole number in printed form, failing as read_e does.
WholeNumber readWholeE(const std::string& text) {
  if (auto value = readValueMaybe<WholeNumber>(text)) return *value;
  read_e(text);  // Raises its own failure for any text that is no whole number.
  // Reached only if read_e accepts a text that readValueMaybe refused; it keeps the function from
  // ending without a value.
  throw std::runtime_error("read_e error: " + printedText(text));
}

std::string apiText(const JsonValue& status, const std::string& key) {
  const JsonValue* member = status.find(key);
  if (!member || !member->isString()) throw InternalError("Error parsing API text " + key);
  return *member->getString();
}

// The accepted kinds are tried in turn: number, null, string. A string that does not read fails
// with a message of its own, while a missing member, boolean, array or object falls through to the
// InternalError at the end.
WholeNumber apiNumber(const JsonValue& status, const std::string& key) {
  const JsonValue* member = status.find(key);
  if (member) {
    if (const JsonNumber* number = member->getNumber()) return roundedWhole(*number);
    if (member->isNull()) return WholeNumber(0);
    if (const std::string* text = member->getString()) {
      if (auto value = readValueMaybe<WholeNumber>(*text)) return *value;
      throw std::runtime_error("API number " + key + " does not read: " + printedText(*text));
    }
  }
  throw InternalError("Error parsing API number " + key);
}

// Works on the decimal digits, so no size of number can overflow.
WholeNumber plusOne(const WholeNumber& n) {
  std::string digits = n.text();
  if (n.isNegative()) {
    // -d + 1 = -(d - 1); d >= 1.
    digits.erase(0, 1);
    // Subtracts one with borrow: zeros at the end turn to 9 until a nonzero digit takes the
    // borrow, and d >= 1 ensures there is one. "-100" becomes "-099" and "-1" becomes "-0", so
    // fromText has to accept both forms.
    size_t i = digits.size();
    while (digits[--i] == '0') digits[i] = '9';
    --digits[i];
    return *WholeNumber::fromText("-" + digits);
  }
  // Adds one with carry: "199" has its two nines zeroed and its 1 raised, giving "200". For "99"
  // the carry runs off the front (i is 0), and a 1 is put before "00".
  size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i - 1];
  }
  return *WholeNumber::fromText(digits);
}

InventoryCounts inventoryCounts(const JsonObject& inventory) {
  // The first member of each name gives the count of every member of that name.
  std::unordered_map<std::string_view, const JsonValue*> first_of;
  // emplace leaves an existing entry alone, which is what makes the first member win: "7": 1
  // followed by "7": 4 gives (7, 1) twice. Keys and pointers refer into `inventory`, which must
  // stay unchanged while the map is used.
  for (const JsonMember& member : inventory) first_of.emplace(member.name, &member.value);
  InventoryCounts counts;
  counts.reserve(inventory.size());
  for (const JsonMember& member : inventory) {
    // One name or count that does not read fails the whole list; no partial list is returned.
    WholeNumber id = readWholeE(member.name);
    const JsonValue* first = first_of.at(member.name);
    WholeNumber count;
    if (const JsonNumber* number = first->getNumber()) {
      count = roundedWhole(*number);
    } else if (const std::string* text = first->getString()) {
      count = readWholeE(*text);
    } else {
      throw std::runtime_error("API inventory count of item " + member.name + " is a JSON " +
                               jsonKindName(first->kind()));
    }
    counts.emplace_back(std::move(id), std::move(count));
  }
  return counts;
}

}  // namespace

std::string statusApiPath() { return apiQueryPrefix("status,inventory"); }

std::string itemApiPath(const WholeNumber& item_id) {
  return apiQueryPrefix("item") + "&id=" + item_id.text();
}

std::string getStatus(const RefType& ref) {
  std::string text = rawGetPageText(statusApiPath(), ref);
  try {
    // The decoded value is only a check and is dropped; callers get the text and decode it again.
    if (readJson(text).isObject()) return text;
  } catch (const JsonError&) {
    // Reported below like any reply that is not an object.
  }
  printBadReply("status,inventory", text);
  throw ApiPageException(text);
}

namespace {

// Deferred::of runs each function at once, so the lambdas may refer to locals here. When `status`
// holds a failure, its get() raises it inside each field's own Deferred, and so all five fields
// keep it while the record is still built.
ApiInfo parsedApiInfo(const std::string& status_text) {
  // The decoding and the "status" lookup are shared by the five fields.
  Deferred<JsonValue> status = Deferred<JsonValue>::of([&] {
    // This must be a copy, because the decoded object is a temporary that is gone after this
    // statement.
    JsonValue member = memberOf(decodeObject(status_text), "status");
    if (!member.isObject()) {
      throw std::runtime_error(std::string("API member \"status\" is a JSON ") +
                               jsonKindName(member.kind()) + ", not an object");
    }
    return member;
  });
  auto text = [&](const char* key) {
    return Deferred<std::string>::of([&] { return apiText(status.get(), key); });
  };
  auto number = [&](const char* key) {
    return Deferred<WholeNumber>::of([&] { return apiNumber(status.get(), key); });
  };
  // Kept as a Deferred of its own so that a failure to read "ascensions" passes through plusOne's
  // Deferred into the field. A value of 4 gives run 5.
  Deferred<WholeNumber> ascensions = number("ascensions");
  return ApiInfo(text("name"), number("turnsplayed"),
                 Deferred<WholeNumber>::of([&] { return plusOne(ascensions.get()); }),
                 number("daysthisrun"), text("pwd"));
}

}  // namespace

ApiInfo parseApiInfo(const RefType&, const std::string& status_text) {
  // Every page reads the fields of the same status several times.
  static LastResult<ApiInfo> last;
  // The result depends on the text alone, not on the context, so one remembered result can serve
  // every caller.
  return last.get(status_text, parsedApiInfo);
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(ref, readstatus(ref)); }

Deferred<JsonValue> getCharStatusObj(const RefType& ref) {
  // Decoded outside the Deferred so that a bad status text fails here and now. The lambda below
  // returns by value, so the result does not refer to this local.
  JsonValue reply = decodeObject(readstatus(ref));
  return Deferred<JsonValue>::of([&] { return memberOf(reply, "status"); });
}

Deferred<JsonObject> getInventoryObj(const RefType& ref) {
  JsonValue reply = decodeObject(readstatus(ref));
  return Deferred<JsonObject>::of([&] { return memberOf(reply, "inventory").asObject(); });
}

Deferred<InventoryCounts> getInventoryCounts(const RefType& ref) {
  Deferred<JsonObject> inventory = getInventoryObj(ref);
  // A missing or wrong "inventory" member is raised by get() inside this Deferred and so is kept
  // for the reader, like a bad count.
  return Deferred<InventoryCounts>::of([&] { return inventoryCounts(inventory.get()); });
}

std::function<JsonValue()> getItemInfoObjAsync(const WholeNumber& item_id, const RefType& ref) {
  std::function<std::string()> page = rawGetPageTextAsync(itemApiPath(item_id), ref);
  return [page = std::move(page)] {
    // Waiting is outside the try, so a failure of the fetch itself reaches the caller unchanged;
    // only text that is not JSON becomes an ApiPageException.
    std::string text = page();
    try {
      return readJson(text);
    } catch (const JsonError&) {
      printBadReply("item", text);
      throw ApiPageException(text);
    }
  };
}

}  // namespace brassvane::client
