// Two small reads of game pages for scripts: a player's id by character name
// (through the chat command "/whois"), and the raw character pane.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"
#include "core/whole_number.h"

namespace brassvane::client {

// Sends "/whois " + name as a chat command with the session's form token and
// reads the one player link of the answer: the player id when the answer holds
// exactly one link, nothing when it holds none or several. A status without a
// usable form token fails before anything is sent.
std::optional<WholeNumber> lookupPlayerId(const std::string& name, const RefType& ref);

// "/charpane.php" as it is, without a status refresh.
std::string getCharpaneText(const RefType& ref);

}  // namespace brassvane::client
