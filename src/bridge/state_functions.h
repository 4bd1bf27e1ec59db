// The character's state variables as scripts name them (statesets), the chat
// state each character keeps in a map file of its own, and the character's name.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The value of the variable, "" when it is not set. Statesets "character",
// "ascension", "day", "session" and "fight" (the day's "fight." + name). Fails
// with UserError when the state is not readable for the context (checked first)
// or the stateset is another one.
std::string get_state(const RefType& ref, const std::string& stateset, const std::string& name);

// Sets the variable, or removes it for the empty value, with all of the state
// store's work done on return. "character" cannot be written.
void set_state(const RefType& ref, const std::string& stateset, const std::string& name,
               const std::string& value);

// The chat state of the logged-in character, "" for a key never set.
std::string get_chat_state(const RefType& ref, const std::string& name);

// Stores the value (the empty one too) under the key; concurrent calls for one
// character all land.
void set_chat_state(const RefType& ref, const std::string& name, const std::string& value);

// The logged-in character's name from the game API.
std::string get_character_name(const RefType& ref);

// Registration rows of the function table.
void pushGetState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushSetState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushGetChatState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushSetChatState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushGetCharacterName(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
