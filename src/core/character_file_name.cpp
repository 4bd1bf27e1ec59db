/*
 * Builds the names of a character's files, passing each name through one check that throws before
 * a file name is made from it.
 */
#include "core/character_file_name.h"

#include "core/errors.h"
#include "core/printed_form.h"

namespace brassvane {

const std::string& characterFileName(const std::string& name) {
  // A slash would point into another directory, and a NUL would end the name early in C file
  // calls.
  bool refused = name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
                 name.find('\0') != std::string::npos;
  if (refused) throw InternalError("Character name not usable in a file name: " + printedText(name));
  return name;
}

std::string stateDatabaseFileName(const std::string& name) {
  return "character-" + characterFileName(name) + ".state.sqlite3";
}

std::string runLogFileName(const std::string& name, long long ascension) {
  return characterFileName(name) + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
}

std::string chatStateFileName(const std::string& name) {
  return "chat-" + characterFileName(name) + ".state";
}

}  // namespace brassvane
