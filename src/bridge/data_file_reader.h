// Reading the game data cache files (under "cache/data") that scripts see: the
// whole text of a file, or its one printed value with a report of a damaged file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/printed_reader.h"

namespace brassvane::bridge {

// A record of the cache files (an item, a monster, a choice spoiler): (field,
// value) pairs in file order, a field name possibly repeated.
using FieldRecord = std::vector<std::pair<std::string, std::string>>;

// The whole file as bytes. A missing or unreadable file raises IoError
// "openFile: <path>: <reason>" (or "read: <path>: <reason>").
std::string readCacheFileText(const std::string& path);

// Prints the four report lines of a cache file that does not read ("=== ERROR ===",
// "Error reading data file: " + path, the file's text, "=== ERROR ===") and raises
// InternalError "Failed to read data file: " + path.
[[noreturn]] void reportDamagedDataFile(const std::string& path, const std::string& text);

// The one printed value of type T that the file holds (white space before it and
// one line feed after it allowed); a file that does not read is reported.
template <typename T>
T readDataFile(const std::string& path) {
  std::string text = readCacheFileText(path);
  std::optional<T> value = readValueMaybe<T>(text);
  if (!value) reportDamagedDataFile(path, text);
  return std::move(*value);
}

}  // namespace brassvane::bridge
