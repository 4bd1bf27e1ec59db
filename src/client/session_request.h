// The session request: every game page of a game session is queued on the
// session's kept-open connection and completed when its answer is delivered:
// the timing line is written and the result filled in the delivering thread,
// and a redirect is followed in a follower thread of the connection.
#pragma once

#include "core/records.h"

namespace brassvane::client {

// Queues the request on the context's connection and returns at once, before
// anything is written, with the waits for its result. The URI (as a rule
// relative) is resolved against the server base; fields make it a form POST.
// With `refresh_status` the request opens a new status slot for the session and
// starts a thread that fills that slot with the status read right after this
// request (through the context's status getter); the slot's fetch counts as
// pending until that thread has finished. Raises nothing: every failure comes
// from the waits, the same for every run.
RequestWaits httpreq(const RefType& ref, const Uri& uri, const OptParams& fields,
                     bool refresh_status);

}  // namespace brassvane::client
