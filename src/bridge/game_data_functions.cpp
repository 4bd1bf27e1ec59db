/*
 * Turns the cached game data into Lua values and registers the script functions that return them.
 * The list functions parse their whole file into C++ values first and then build one table from
 * them, left on top of the stack as the single result. The item functions read an argument instead
 * and ask the session's shared lookups. At registration, get_recipes goes through pushHostFunction
 * because it returns a plain string, while the functions that work on the Lua stack themselves go
 * through pushTimedGuardedFunction.
 */
#include "bridge/game_data_functions.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/data_file_reader.h"
#include "bridge/item_data_lookups.h"
#include "bridge/lua_functions.h"
#include "bridge/table_builders.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "core/text_log.h"
#include "gamedata/cache_files.h"
#include "scripting/host_function.h"
#include "scripting/stack_value.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;

namespace {

using Records = std::vector<FieldRecord>;
// Item numbers of a pulverize group are 32-bit, as the game has them.
using PulverizeGroups = std::vector<std::pair<std::string, std::vector<std::int32_t>>>;

// Every table is set through the absolute index taken right after it is made, so
// the functions work whatever lies below on the stack. The tables are new, so raw
// sets are the plain assignments.
int newTableIndex(LuaStateRef L) {
  scripting::luaNewTable(L);
  return scripting::luaGetTop(L);
}


}  // namespace

std::string get_recipes() { return readCacheFileText(gamedata::kRecipesFile); }

int get_faxbot_monsterlist(LuaStateRef L) {
  // Read before the stack is touched, so a missing or damaged file raises with no half-built table
  // left behind.
  Records monsters = readDataFile<Records>(gamedata::kMonsterListFile);
  reserveStack(L, 1);
  const int t = newTableIndex(L);
  int i = 0;
  for (const FieldRecord& monster : monsters) {
    pushStringTable(L, monster);
    // Pops the monster's table; the pre-increment puts the first one at t[1], where Lua arrays
    // start.
    scripting::luaRawSetI(L, t, ++i);
  }
  return 1;
}

int get_pulverize_groups(LuaStateRef L) {
  PulverizeGroups groups = readDataFile<PulverizeGroups>(gamedata::kPulverizeGroupsFile);
  // t, g, the key "items", s, an item number and true.
  reserveStack(L, 6);
  const int t = newTableIndex(L);
  int i = 0;
  for (const auto& [label, items] : groups) {
    const int g = newTableIndex(L);
    scripting::luaPushString(L, "label");
    scripting::luaPushByteString(L, label);
    scripting::luaRawSet(L, g);
    scripting::luaPushString(L, "items");
    const int s = newTableIndex(L);
    // The numbers become keys, not elements: items 12 and 40 give {[12]=true, [40]=true}, so a
    // script tests membership by indexing and a repeated number has no effect.
    for (std::int32_t item : items) {
      scripting::luaPushInteger(L, item);
      scripting::luaPushBoolean(L, true);
      scripting::luaRawSet(L, s);
    }
    // Takes s and the "items" key that has waited below it since before the loop, which leaves g
    // on top for the next store.
    scripting::luaRawSet(L, g);
    scripting::luaRawSetI(L, t, ++i);
  }
  return 1;
}

int get_fallback_choicespoilers(LuaStateRef L) {
  Records entries = readDataFile<Records>(gamedata::kChoiceSpoilersFile);
  reserveStack(L, 2);
  const int t = newTableIndex(L);
  for (const FieldRecord& entry : entries) {
    const std::string* number_text = firstParamValue(entry, "choice number");
    const std::string* spoilers_text = firstParamValue(entry, "spoilers");
    std::optional<long long> number;
    std::optional<std::vector<std::string>> spoilers;
    // Both fields must exist before their texts are dereferenced; a missing one leaves both
    // optionals empty and ends in the same error as an unreadable one.
    if (number_text && spoilers_text) {
      number = readValueMaybe<long long>(*number_text);
      spoilers = readValueMaybe<std::vector<std::string>>(*spoilers_text);
    }
    if (!number || !spoilers) {
      throw InternalError("Invalid choice spoiler, id: " + printedForm(entry));
    }
    // Keyed by choice number, not by position: an entry numbered 5 lands in t[5], and a later
    // entry with the same number replaces it.
    scripting::luaPushInteger(L, static_cast<scripting::LuaInteger>(*number));
    pushStringArray(L, *spoilers);
    scripting::luaRawSet(L, t);
  }
  return 1;
}

int get_semirare_encounters(LuaStateRef L) {
  pushStringArray(L, readDataFile<std::vector<std::string>>(gamedata::kSemiraresFile));
  return 1;
}

int get_item_data_by_name(const RefType& ref, LuaStateRef L) {
  std::optional<std::string> name = scripting::readFromStack<std::string>(L, 1);
  if (!name) return 0;
  // The item pointer refers into the lookups object. The shared_ptr returned by getItemDataLookups
  // lives until the end of this full expression, so the record stays valid while it is pushed.
  return pushItemOrNothing(L, getItemDataLookups(ref)->lookupByName(*name));
}

int get_item_data_by_id(const RefType& ref, LuaStateRef L) {
  std::optional<std::int32_t> id = scripting::readFromStack<std::int32_t>(L, 1);
  if (!id) return 0;
  return pushItemOrNothing(L, getItemDataLookups(ref)->lookupById(*id));
}

void pushGetRecipes(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  // Captures ref and name by value, since the closure outlives this call, and dereferences ref
  // only when the script calls the function.
  scripting::pushHostFunction(L, name,
                              [ref, name]() { return timeLuaCall(*ref, name, get_recipes); });
}

void pushGetFaxbotMonsterlist(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_faxbot_monsterlist);
}

void pushGetPulverizeGroups(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_pulverize_groups);
}

void pushGetFallbackChoicespoilers(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_fallback_choicespoilers);
}

void pushGetSemirareEncounters(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_semirare_encounters);
}

void pushGetItemDataByName(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_item_data_by_name);
}

void pushGetItemDataById(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_item_data_by_id);
}

}  // namespace brassvane::bridge
