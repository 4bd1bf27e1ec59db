// Form fields as they may be written to logs and page-load rows: the value of
// every field named exactly "password" replaced by "...".
#pragma once

#include "core/records.h"

namespace brassvane {

Params maskPasswords(const Params& params);
OptParams maskPasswords(const OptParams& params);

}  // namespace brassvane
