// The last step of the page pipeline: "scripts/printer.lua" over the page that is
// about to be answered, wrapped into the HTML answer. A failing printer never
// loses the page: it is then answered unprinted, with a red notice.
#pragma once

#include <string>

#include "core/records.h"
#include "server/response.h"

namespace brassvane::server {

// Status 200: the extra headers, then the HTML content type and "no-cache"; the
// printed page (or the unprinted one with "printer.lua error: " notice) as body.
// A failure raised by the printer run itself reaches the caller.
Response makePageResponse(const RefType& ref, const Uri& requested, const Uri& retrieved,
                          const HeaderPairs& extra_headers, const OptParams& fields,
                          const std::string& page_text);

}  // namespace brassvane::server
