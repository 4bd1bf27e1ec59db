// The copy of the character, ascension and day variables that the game server
// keeps in the account's settings object, as its member "brassvane state":
// building and storing it after a change, and loading it back after a login.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/records.h"

namespace brassvane::state {

// GET "/actionbar.php?action=fetch&for=brassvane+<version>+by+Orvel&format=json".
std::string settingsFetchPath();
inline const char* const kSettingsMember = "brassvane state";

// The state entry: "character" (name, state), "ascension" (ascension, state),
// "day" (ascension-day, state without "fight." names), "timestamp" (turnsplayed),
// every value a JSON string.
JsonValue makeStateJSON(const RefType& ref);

// "(" + character map + "," + ascension map + "," + day map without "fight."
// names + ")", each printed; what a store is compared by.
std::string storedStateTriple(const StateMaps& maps);

// Stores the entry in the settings object when the triple differs from the one
// of this session's last successful store: fetches the object, drops every
// "brassvane state" member, appends the new one last and posts the object back.
void storeStateOnServer(const RefType& ref);

// Replaces the held character (and ascension, and day) maps with the entry's
// when it is not older than the last local change and belongs to this character
// (ascension, day); then writes the maps to their tables. Gives the printed list
// of what was replaced, e.g. ["account","skills"], or ["Nothing"].
std::string loadStateJSON(const RefType& ref, const JsonValue& entry);

// Fetches the settings object; nothing when it has no "brassvane state" member,
// else loadStateJSON of the member's value.
std::optional<std::string> loadStateFromServer(const RefType& ref);

}  // namespace brassvane::state
