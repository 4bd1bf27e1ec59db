// The run-log page "/custom-logs": the list of every character's run-log
// databases as links, and, for the log a link names, its parse and upload.
#pragma once

#include <optional>
#include <string>

#include "server/local_pages.h"

namespace brassvane::server {

// Without `which`: the listing page. With it: the named log ("<name>-<digits>",
// optionally with ".bz2") is copied to the working copy (the compressed file
// when it is there alone, else the plain one), parsed and uploaded, and the
// working copy removed; the page text is also written to
// "parsed-log-<which>.html". A `which` of another form is refused before any
// file is touched; that and every failure of the parse are raised.
std::string customLogsPage(const std::optional<std::string>& which, const std::string& pwd);

// The log name that `which` stands for (its ".bz2" suffix removed), or
// UserError when it is not "<name>-<digits>" with a name that may be part of a
// file name.
std::string runLogNameFromWhich(const std::string& which);

// "/custom-logs" with the first "which" and "pwd" parameters.
Response customLogsLocalPage(const LocalPageRequest& request);

}  // namespace brassvane::server
