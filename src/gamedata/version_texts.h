// The current program version and the latest one its makers publish.
#pragma once

#include <string>
#include <string_view>

namespace brassvane::gamedata {

// programVersion.
std::string currentVersionText();

// Downloads the latest-version address; the body without any white space when it
// is a version text (1 to 100 of A-Z, a-z, 0-9, ".", "-"), else "?". A failed
// download is raised, not turned into "?".
std::string latestVersionText();

// The version text of a latest-version body, or "?".
std::string versionTextOf(std::string_view body);

}  // namespace brassvane::gamedata
