// The page-load log: one row of the pageloads table of the character's run-log
// database per page that went through the page pipeline, queued on that
// database's writer without waiting.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"

namespace brassvane::state {

// The INSERT that writes one row.
extern const char* const kPageloadInsertSql;

// Checks that the session state is loaded and names the character and
// ascension, takes the session id of the cookie and queues the row. The page
// text is moved into the row: a page may be tens of megabytes.
void log_page_result(const RefType& ref, const std::string& status_before, TimePoint time,
                     const std::optional<StateMaps>& state_before, const Uri& requested_url,
                     const OptParams& parameters, const Uri& retrieved_url,
                     std::string page_text, const std::string& status_after,
                     const std::optional<StateMaps>& state_after);

// Renders the ten texts of the row and queues its insert through the session's
// withLogDatabase; InternalError "Invalid state while logging" when a state is
// missing. The item's page text is moved into the row.
void print_log_msg(const RefType& ref, LogItem item);

// The local date and time with the zone's abbreviation (or +hhmm offset), the
// seconds' fraction without trailing zeros: "2026-12-19 16:55:18.5 CET".
std::string localTimeText(TimePoint t);

// The printed list of the ("character", map), ("ascension", map) and ("day",
// map) pairs.
std::string printedStateForLog(const StateMaps& maps);

}  // namespace brassvane::state
