// The character's state variables by scope: read from memory, changed in memory
// at once with the table statement queued for the state database's writer, the
// fight reset, the bulk store of loaded maps and the change note.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"

namespace brassvane::state {

// The scope's map in the held state; InternalError "Invalid state table type: "
// + scope for any scope but "ascension", "character", "day", "request", "session".
StateMap& scopeMap(StateMaps& maps, const std::string& scope);
const StateMap& scopeMap(const StateMaps& maps, const std::string& scope);

// The value of the variable, or nothing; memory only.
std::optional<std::string> getState(const RefType& ref, const std::string& scope,
                                    const std::string& name);

// Changes memory at once, queues the table statement without waiting (none for
// "request"), then runs noteStateChange.
void setState(const RefType& ref, const std::string& scope, const std::string& name,
              const std::string& value);
void unsetState(const RefType& ref, const std::string& scope, const std::string& name);

// Unsets every day variable whose name starts with "fight.", in name order.
void uglyhack_resetFightState(const RefType& ref);

// Replaces the character, ascension and day tables with the maps held in memory,
// in one transaction, and returns once it is committed. A failure rolls the
// transaction back and reaches the caller.
void storeLoadedSettings(const RefType& ref);

// Stores the mirror on the server for a change of a character, ascension or
// non-fight day variable, then queues "turnsplayed last state change" (the turns
// played) into the character table; memory does not get it.
void noteStateChange(const RefType& ref, const std::string& scope, const std::string& name);

// The day map without the variables whose names start with "fight.".
StateMap withoutFightVariables(const StateMap& day);
bool isFightName(const std::string& name);

}  // namespace brassvane::state
