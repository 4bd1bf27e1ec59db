// The one read-only copy of a request context that every host function of one Lua
// state shares: the functions hold it (and so does whatever they hand out that
// outlives the call, such as an async function's callback) for as long as they
// live, so the context that the state was set up with may be gone meanwhile.
#pragma once

#include <memory>

#include "core/records.h"

namespace brassvane::bridge {

using SharedRef = std::shared_ptr<const RefType>;

}  // namespace brassvane::bridge
