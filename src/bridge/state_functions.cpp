#include "bridge/state_functions.h"

#include <optional>
#include <utility>

#include "client/game_api.h"
#include "core/character_file_name.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "scripting/host_function.h"
#include "state/map_file.h"
#include "state/state_variables.h"

namespace brassvane::bridge {

namespace {

// The store scope and the variable name of a stateset, or nothing.
std::optional<std::pair<std::string, std::string>> storeVariable(const std::string& stateset,
                                                                 const std::string& name) {
  if (stateset == "fight") return std::pair<std::string, std::string>("day", "fight." + name);
  if (stateset == "character" || stateset == "ascension" || stateset == "day" ||
      stateset == "session") {
    return std::pair(stateset, name);
  }
  return std::nullopt;
}

void requireReadableState(const RefType& ref, const std::string& verb, const std::string& name) {
  if (!canReadState(ref)) {
    throw UserError("Error: Trying to " + verb + " state \"" + name +
                    "\" before state is available.");
  }
}

// The file of the logged-in character's chat state; a name the game server sent
// that cannot be a file name is refused before any file is touched.
std::string chatFile(const RefType& ref) {
  return chatStateFileName(client::getApiInfo(ref).name());
}

}  // namespace

std::string get_state(const RefType& ref, const std::string& stateset, const std::string& name) {
  requireReadableState(ref, "get", name);
  auto variable = storeVariable(stateset, name);
  if (!variable) throw UserError("cannot read stateset " + printedText(stateset));
  return state::getState(ref, variable->first, variable->second).value_or("");
}

void set_state(const RefType& ref, const std::string& stateset, const std::string& name,
               const std::string& value) {
  requireReadableState(ref, "set", name);
  auto variable = storeVariable(stateset, name);
  // Scripts read the character variables but never write them.
  if (!variable || stateset == "character") {
    throw UserError("cannot write to stateset " + printedText(stateset));
  }
  if (value.empty()) {
    state::unsetState(ref, variable->first, variable->second);
  } else {
    state::setState(ref, variable->first, variable->second, value);
  }
}

std::string get_chat_state(const RefType& ref, const std::string& name) {
  StateMap map = state::readMapFromFile(chatFile(ref));
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}

void set_chat_state(const RefType& ref, const std::string& name, const std::string& value) {
  // Chat workers run side by side: the read, change and write of one file are
  // one step under that file's lock, so no update is lost.
  state::updateMapFile(chatFile(ref), [&](StateMap& map) { map[name] = value; });
}

std::string get_character_name(const RefType& ref) { return client::getApiInfo(ref).name(); }

void pushGetState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name, [ref](std::string stateset, std::string variable) {
    return get_state(*ref, stateset, variable);
  });
}

void pushSetState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name,
                              [ref](std::string stateset, std::string variable, std::string value) {
                                set_state(*ref, stateset, variable, value);
                              });
}

void pushGetChatState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name,
                              [ref](std::string key) { return get_chat_state(*ref, key); });
}

void pushSetChatState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(
      L, name, [ref](std::string key, std::string value) { set_chat_state(*ref, key, value); });
}

void pushGetCharacterName(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name, [ref]() { return get_character_name(*ref); });
}

}  // namespace brassvane::bridge
