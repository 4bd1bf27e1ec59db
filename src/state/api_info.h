// Reads the fields the state store needs from the status JSON: who is playing
// (name, turns played, ascension, day of the run) and the form token. The game
// API helper offers the same record; this is the state store's own reader of it.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/records.h"
#include "core/whole_number.h"

namespace brassvane::state {

// The "status" object of a status text. Each field is read when it is asked for
// and raises its own member's failure, so a bad member hurts only its readers.
class ApiInfo {
 public:
  explicit ApiInfo(const std::string& status_text);

  // "name", a JSON string; otherwise InternalError "Error parsing API text name".
  std::string name() const;
  // "turnsplayed".
  WholeNumber turnsPlayed() const;
  // "ascensions" + 1.
  WholeNumber ascension() const;
  // "daysthisrun".
  WholeNumber daysThisRun() const;
  // "pwd", the game session's form token.
  std::string pwd() const;

 private:
  const JsonValue& status() const;
  std::string text(const char* member) const;
  WholeNumber number(const char* member) const;

  std::optional<JsonValue> status_;  // Absent when the text has no "status" object.
  std::string failure_;              // Why status_ is absent.
};

ApiInfo parseApiInfo(const std::string& status_text);
// The ApiInfo of the session's current status (readstatus).
ApiInfo getApiInfo(const RefType& ref);

// The number as a long long; InternalError naming `what` when it does not fit.
long long smallNumber(const WholeNumber& n, const std::string& what);

}  // namespace brassvane::state
