/*
 * Finds the session value in a cookie text and hashes it, with the work passed as a function to a
 * static LastResult.
 */
#include "core/session_id.h"

#include "core/last_result.h"
#include "core/md5.h"
#include "core/regex.h"

namespace brassvane {

std::optional<std::string> sessionIdHash(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  static LastResult<std::optional<std::string>> last;
  return last.get(*cookie, [](const std::string& text) -> std::optional<std::string> {
    static const CompiledRegex kSessionId("PHPSESSID=([0-9a-z]+)");
    auto matches = kSessionId.matchAll(text);
    // Repeated values give no hash even when equal: "PHPSESSID=a1; PHPSESSID=a1" makes two
    // matches.
    if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
    return md5HexString(matches[0][0]);
  });
}

}  // namespace brassvane
