// The program's version and identification texts, environment settings, and the
// directories of each kind under the base directory.
#pragma once

#include <optional>
#include <string>

namespace brassvane {

inline const std::string programVersion = "3.0-release-candidate-3";
inline const std::string programNamePrefix = "brassvane/";
inline const std::string clientIdentification = programNamePrefix + programVersion;

// The environment variable's value, read anew on every call; absent when unset.
std::optional<std::string> getEnvironmentValue(const std::string& name);

// The directory of a kind ("state", "log", "sqlite3 log", "detailed log") under
// the base directory (BRASSVANE_DIRECTORY, else $HOME/.brassvane), ending in "/".
// Created with its parents when missing. Any other kind: InternalError
// "Invalid directory path type: " + kind.
std::string directoryForKind(const std::string& kind);

// directoryForKind(kind) followed by the file name.
std::string filePathForKind(const std::string& kind, const std::string& file_name);

}  // namespace brassvane
