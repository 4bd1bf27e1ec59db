// Fetching and processing one game page: the fetch is started in the caller's
// thread, a processing thread waits for the page and runs
// "scripts/process-page.lua", and a logger thread writes the page-load row once
// the statuses before and after the load are known.
#pragma once

#include <optional>

#include "core/records.h"

namespace brassvane::server {

// Starts the fetch and the processing thread and returns the wait for the
// outcome at once. The wait never raises: a failed fetch or a raising script run
// gives the "{ Brassvane page processing. }" error page at "/error", a failing
// script the fetched page with its notice. Failures before the fetch is started
// (status slot, state snapshot, the fetch itself) are raised here.
ProcessedPageWait processPage(const RefType& ref, const Uri& requested, const OptParams& fields);

// The query pairs of the requested URI, then those of the retrieved URI, then the
// form fields; each only when present.
Params scriptParameters(const Uri& requested, const Uri& retrieved, const OptParams& fields);

// The five scope maps held for the session, when the context's state is readable.
std::optional<StateMaps> stateSnapshot(const RefType& ref);

}  // namespace brassvane::server
