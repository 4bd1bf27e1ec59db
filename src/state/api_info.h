// What the state store takes from the game API: the character's identity, read
// from the session's current status.
#pragma once

#include <string>

#include "client/game_api.h"
#include "core/whole_number.h"

namespace brassvane::state {

using client::ApiInfo;
using client::getApiInfo;

// The number as a long long; InternalError naming `what` when it does not fit.
long long smallNumber(const WholeNumber& n, const std::string& what);

}  // namespace brassvane::state
