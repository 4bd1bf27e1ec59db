// The session id hash: which game session a browser cookie belongs to.
#pragma once

#include <optional>
#include <string>

namespace brassvane {

// The MD5 hex digest of the PHPSESSID value ([0-9a-z]+) in the cookie text, when
// the cookie holds exactly one such value; absent otherwise or without a cookie.
std::optional<std::string> sessionIdHash(const std::optional<std::string>& cookie);

}  // namespace brassvane
