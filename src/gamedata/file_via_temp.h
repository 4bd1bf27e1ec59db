// Replacing a file through a complete temporary file, so that a reader sees the
// whole old file or the whole new one. Stands in for the shared platform helper
// with the same contract.
#pragma once

#include <string>
#include <string_view>

namespace brassvane::gamedata {

// Creates a uniquely named "temp-file<N>.tmp" in `temp_directory`, writes the
// contents, closes it and renames it onto `target`. A failure reaches the
// caller; the target is then unchanged (the temporary file is left behind).
void writeFileViaTemp(const std::string& target, const std::string& temp_directory,
                      std::string_view contents);

}  // namespace brassvane::gamedata
