// The game API: the character status with the inventory, and item descriptions,
// asked of the game server's "/api.php" as JSON. ApiInfo tells the rest of the
// program who is playing.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/deferred.h"
#include "core/json.h"
#include "core/records.h"
#include "core/whole_number.h"

namespace brassvane::client {

// The game paths of the two queries.
std::string statusApiPath();
std::string itemApiPath(const WholeNumber& item_id);

// The logged-in character, read from the "status" object of the status reply.
// Each field keeps its own value or its own failure: building the record never
// fails, and reading a field raises that field's failure every time it is read.
//   text fields ("name", "pwd"): a JSON string; anything else or a missing member
//     is InternalError "Error parsing API text " + member name.
//   number fields ("turnsplayed", "ascensions" + 1, "daysthisrun"): a JSON number
//     rounded half to even from its exact decimal value, null as 0, a string read
//     as a whole number (a generic failure when it does not read); anything else
//     or a missing member is InternalError "Error parsing API number " + name.
// A status text that is not a JSON object with a "status" object fails every
// field with a generic failure.
class ApiInfo {
 public:
  ApiInfo(Deferred<std::string> name, Deferred<WholeNumber> turns_played,
          Deferred<WholeNumber> ascension, Deferred<WholeNumber> days_this_run,
          Deferred<std::string> pwd)
      : name_(std::move(name)),
        turns_played_(std::move(turns_played)),
        ascension_(std::move(ascension)),
        days_this_run_(std::move(days_this_run)),
        pwd_(std::move(pwd)) {}

  const std::string& name() const { return name_.get(); }
  const WholeNumber& turnsPlayed() const { return turns_played_.get(); }
  // The game's "ascensions" + 1: the number of the run being played.
  const WholeNumber& ascension() const { return ascension_.get(); }
  const WholeNumber& daysThisRun() const { return days_this_run_.get(); }
  // The game session's form token.
  const std::string& pwd() const { return pwd_.get(); }

 private:
  Deferred<std::string> name_;
  Deferred<WholeNumber> turns_played_;
  Deferred<WholeNumber> ascension_;
  Deferred<WholeNumber> days_this_run_;
  Deferred<std::string> pwd_;
};

// (item id, count) in the order of the reply.
using InventoryCounts = std::vector<std::pair<WholeNumber, WholeNumber>>;

// Fetches the status-and-inventory reply with rawGetPageText (no status refresh,
// final-address check) and returns its text when it is a JSON object. Otherwise
// prints the reply between "  ===" rules and raises ApiPageException.
std::string getStatus(const RefType& ref);

// The context is not consulted.
ApiInfo parseApiInfo(const RefType& ref, const std::string& status_text);

// ApiInfo of the session's current status (readstatus, fetched when missing).
ApiInfo getApiInfo(const RefType& ref);

// The "status" member of the current status. A status text that is not a JSON
// object fails at once; a missing member fails when the result is used.
Deferred<JsonValue> getCharStatusObj(const RefType& ref);

// The "inventory" member, which must be an object; as getCharStatusObj.
Deferred<JsonObject> getInventoryObj(const RefType& ref);

// One pair per inventory member, in reply order: the id is the member name read
// as a whole number, the count the value of the first member of that name (a
// JSON number rounded to a whole number, or a string read as one). The failure of
// a member that does not read is raised when the list is used.
Deferred<InventoryCounts> getInventoryCounts(const RefType& ref);

// Queues the item query now; the action waits for the reply (final-address
// check) and gives it as a JSON object or array. A reply that is not JSON is
// printed between "  ===" rules and raised as ApiPageException.
std::function<JsonValue()> getItemInfoObjAsync(const WholeNumber& item_id, const RefType& ref);

}  // namespace brassvane::client
