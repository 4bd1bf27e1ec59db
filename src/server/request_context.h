// The request context of a page request: the four per-request functions (page
// processing, page fetch, raw request, status reader), the per-session status
// slots the status reader fills, and the state check that decides whether the
// character state is readable for the request.
#pragma once

#include <functional>
#include <string>

#include "core/records.h"

namespace brassvane {
class ThreadRegistry;
}

namespace brassvane::server {

// A copy of the base context with the page pipeline's functions installed; reads
// the status ("proxy:statecheck") and loads the state. Never fails: a failure of
// either step prints "loadstate exception: " + its text and leaves the state
// unreadable (a status failure skips the state load).
RefType makeRequestRef(const RefType& base);

// The context's page fetch: one files-downloaded.txt line (passwords masked), the
// raw request with a new status slot, and a waiter thread that takes the answer
// whether or not anybody else does. Returns the raw request's waits.
RequestWaits fetchPageForRequest(const RefType& ref, const Uri& uri, const OptParams& fields);

// Binds the session's current status slot; running the result gives the slot's
// entry, fetching the status (getStatus) when the slot is empty. Readers of one
// slot wait for each other; a failed fetch leaves the slot empty for the next.
StatusRead getCachedStatus(const RefType& ref, const std::string& label);

// Fetch only, through the context's fetchPage: the page and its final address,
// never an error page (a failed fetch is raised by the wait).
ProcessedPageWait fetchPageWithRef(const RefType& ref, const Uri& uri, const OptParams& fields);

// The owner of the threads that the page pipeline starts per page (fetch waiter,
// page processing, page-load logger, data update): the process-wide registry of
// the context. Starting fails with InternalError when there is none or it is
// stopping.
void startPipelineThread(const RefType& ref, const std::string& name, std::function<void()> work);
// The same for work that nobody waits for: when the page worker is making a
// page, it starts once the page's answer has gone out.
void startAfterAnswer(const RefType& ref, const std::string& name, std::function<void()> work);

}  // namespace brassvane::server
