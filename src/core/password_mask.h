// What may be written to logs, the console and page-load rows: the value of
// every field named exactly "password" (and of the shutdown key, "secretkey")
// replaced by "...", whatever way the field travels: as a form pair, in a URL's
// query, in a multipart or text/plain body, or inside a line of text.
#pragma once

#include <string>
#include <string_view>

#include "core/records.h"
#include "core/uri.h"

namespace brassvane {

// "password" and "secretkey".
bool isSecretFieldName(std::string_view name);

// Pairs named so get "..."; a pair that holds a whole multipart or text/plain
// body (a body read as form data whatever its type) has the values of such
// fields inside it masked; a body kept as it came gives the masked pairs of its
// form read.
Params maskPasswords(const Params& params);
OptParams maskPasswords(const OptParams& params);
// The query pairs whose names decode to a secret name get the value "...".
Uri maskPasswords(const Uri& uri);
// Free text: every "name=value" whose name (form-decoded) is a secret name, and
// every multipart part whose Content-Disposition names one, gets "..." as its
// value. Used on every text-log line, whatever put the text there.
std::string maskPasswordsInText(std::string_view text);

}  // namespace brassvane
