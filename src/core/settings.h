// The program's version and identification texts, environment settings, and the
// directories of each kind under the base directory.
#pragma once

#include <optional>
#include <string>

namespace brassvane {

inline const std::string programVersion = "3.0-release-candidate-3";
inline const std::string programNamePrefix = "brassvane/";
inline const std::string clientIdentification = programNamePrefix + programVersion;

}  // namespace brassvane
