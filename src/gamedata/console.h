// Console lines of the data-file code: one message per line on standard output.
#pragma once

#include <string_view>

namespace brassvane::gamedata {

void consoleLine(std::string_view line);

}  // namespace brassvane::gamedata
