/*
 * Requests a game page and hands back either its raw text or the one player id found in it.
 */
#include "client/player_lookup.h"

#include "client/game_api.h"
#include "client/http_message.h"
#include "client/page_fetch.h"
#include "core/printed_form.h"
#include "core/regex.h"

namespace brassvane::client {

namespace {

// The point before "php" is left unescaped: it matches any character.
const std::string kPlayerLinkPattern =
    "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";

}  // namespace

std::optional<WholeNumber> lookupPlayerId(const std::string& name, const RefType& ref) {
  const std::string pwd = getApiInfo(ref).pwd();
  // Encoding keeps blanks in a name intact: "/whois Some Name" travels as "%2Fwhois+Some+Name".
  const std::string path =
      "/submitnewchat.php?" + urlEncodeVars({{"pwd", pwd}, {"graf", "/whois " + name}});
  const std::string reply = rawGetPageText(path, ref);
  const auto matches = matchRegexGroups(kPlayerLinkPattern, reply);
  // Links are counted, not ids, so two links to the same player also give nothing.
  if (matches.size() != 1) return std::nullopt;
  return readValueMaybe<WholeNumber>(matches[0][0]);
}

std::string getCharpaneText(const RefType& ref) { return rawGetPageText("/charpane.php", ref); }

}  // namespace brassvane::client
