/*
 * Fetches the published version text and reduces any body that does not look like a version to
 * "?".
 */
#include "gamedata/version_texts.h"

#include "core/settings.h"
#include "gamedata/remote_sources.h"

namespace brassvane::gamedata {

namespace {

// The parameter is unsigned so that byte 0xA0 can match; as a signed char it would be negative.
bool isWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0xA0;
}

bool isVersionCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '-';
}

}  // namespace

std::string currentVersionText() { return programVersion; }

std::string versionTextOf(std::string_view body) {
  std::string text;
  // White space is dropped inside the text too: "1. 2\n" gives "1.2". The length limit applies to
  // what remains.
  for (unsigned char c : body) {
    if (!isWhiteSpace(c)) text.push_back(static_cast<char>(c));
  }
  if (text.empty() || text.size() > 100) return "?";
  for (unsigned char c : text) {
    if (!isVersionCharacter(c)) return "?";
  }
  return text;
}

std::string latestVersionText() {
  return versionTextOf(fetchUrlText(uriFromString(latestVersionAddress().text())));
}

}  // namespace brassvane::gamedata
