// File names built from the character name that the game server sends. The name
// becomes part of a path only through characterFileName, which refuses names
// that would leave the directory or hide the file.
#pragma once

#include <string>

namespace brassvane {

// The name unchanged, or InternalError for an empty name, ".", "..", a name that
// starts with ".", or one holding "/" or a zero byte.
const std::string& characterFileName(const std::string& name);

// "character-" + name + ".state.sqlite3" (in the "state" directory).
std::string stateDatabaseFileName(const std::string& name);
// name + "-" + ascension + ".ascension-log.sqlite3" (in the "sqlite3 log" directory).
std::string runLogFileName(const std::string& name, long long ascension);
// "chat-" + name + ".state" (in the "state" directory).
std::string chatStateFileName(const std::string& name);

}  // namespace brassvane
