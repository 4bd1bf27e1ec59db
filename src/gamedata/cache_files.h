// The cache files under "cache/data" (relative to the working directory), the
// update stamps, and how each is read and replaced.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brassvane::gamedata {

inline constexpr const char* kCacheDirectory = "cache/data";
inline constexpr const char* kItemsFile = "cache/data/items";
inline constexpr const char* kRecipesFile = "cache/data/recipes";
inline constexpr const char* kSemiraresFile = "cache/data/semirares";
inline constexpr const char* kChoiceSpoilersFile = "cache/data/choice-spoilers";
inline constexpr const char* kPulverizeGroupsFile = "cache/data/pulverize-groups";
inline constexpr const char* kMonsterListFile = "cache/data/faxbot-monsterlist";
inline constexpr const char* kLastUpdateFile = "cache/data/last_update";
inline constexpr const char* kLastAttemptFile = "cache/data/last_attempt";

// (identification, time of the run).
using Stamp = std::pair<std::string, std::chrono::system_clock::time_point>;

// Replaces a cache file by a complete temporary file made in the working directory.
void writeCacheFile(const std::string& path, std::string_view printed_value);

// Rewrites the file in place (stamps are small and written directly).
void writeFileDirectly(const std::string& path, std::string_view contents);

// The stamp in the file; nothing when the file is missing or holds no stamp.
std::optional<Stamp> readStampFile(const std::string& path);
void writeStampFile(const std::string& path, const Stamp& stamp);

}  // namespace brassvane::gamedata
