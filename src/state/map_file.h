// Map files: one small name-to-value map kept as its printed form in a text file
// of the state directory (the chat state of a character). Changes of one file go
// through updateMapFile, one at a time.
#pragma once

#include <functional>
#include <string>

#include "core/records.h"

namespace brassvane::state {

// The map in the state directory's file of that name. A missing file prints
// "State file " + name + " does not already exist." and gives the empty map; a
// file that is not a printed map raises.
StateMap readMapFromFile(const std::string& file_name);

// Replaces the file with the printed map, through a temporary file.
void writeMapToFile(const std::string& file_name, const StateMap& map);

// Reads the map, lets `change` change it and writes it back, under the file's
// lock, so that concurrent updates of one file all land. Returns the new map.
StateMap updateMapFile(const std::string& file_name, const std::function<void(StateMap&)>& change);

}  // namespace brassvane::state
