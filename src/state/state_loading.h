// Loading the character state of a page request: the session key from the
// status and the cookie, and a read of the session, character, ascension and day
// tables whenever the held state belongs to another key.
#pragma once

#include "core/records.h"

namespace brassvane::state {

// (name, ascension, day of the run) from the status, and the session id hash of
// the cookie; fails when the cookie holds no session id.
SessionKey getSessionKey(const RefType& ref);

// Makes the session's state cell hold the state of the context's key: nothing
// happens when it already does; otherwise the tables are read through the state
// database's writer (while the caller waits), the Lua instance cache is emptied
// and the cell replaced. A failure leaves cell and cache as they were.
void loadStateFromDatabase(const RefType& ref);

}  // namespace brassvane::state
