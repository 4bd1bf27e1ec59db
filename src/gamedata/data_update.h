// The data-file update: decides from the two stamps whether the cache is old,
// then downloads, parses and writes every cache file in a fixed order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gamedata/items.h"

namespace brassvane::gamedata {

// Runs the update at the current UTC time. Never fails: every failure is
// reported on the console as "Failed to update data files: " + its text.
void updateDataFiles() noexcept;

// The decision and the update at the given time. Only one runs at a time in the
// process: a call that finds another one running returns at once.
void updateDataFilesAt(std::chrono::system_clock::time_point now) noexcept;

// Item descriptions, then every cache file.
void downloadDataFiles();

// Items, recipes, semirares, choice spoilers, pulverize groups, monster list, in
// this order; a failing step ends the build.
void buildDataFiles(const std::vector<ItemDescription>& descriptions);

// An age in seconds: "90061.5s", "3s" (fraction without trailing zeros).
std::string ageText(std::chrono::system_clock::duration age);

}  // namespace brassvane::gamedata
