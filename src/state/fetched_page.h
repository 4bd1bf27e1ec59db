// The fetched page reads the state mirror makes: a game page through the
// context's fetchPage, waited for and checked against the requested path. These
// are the fetched members of the page-fetch family as the mirror needs them.
#pragma once

#include <string>

#include "core/records.h"

namespace brassvane::state {

// GET of the game path through fetchPage; the page text when the final path is
// the requested one. A final "/login.php" or "/maint.php" raises
// NotLoggedInException; any other path prints "got uri: " + final URI +
// " when raw-getting " + path and raises UrlMismatchException.
std::string fetchedPageText(const RefType& ref, const std::string& path);
// The same as a form POST of the fields.
std::string postedPageText(const RefType& ref, const std::string& path, const Params& fields);

}  // namespace brassvane::state
