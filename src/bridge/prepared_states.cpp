#include "bridge/prepared_states.h"

#include <utility>

#include "bridge/instance_setup.h"
#include "core/after_answer.h"
#include "core/errors.h"
#include "core/thread_registry.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {

PreparedState prepareLuaState(std::string code) {
  PreparedState prepared;
  prepared.instance = std::make_unique<LuaInstance>();
  scripting::LuaStateRef L = prepared.instance->state();
  scripting::luaOpenLibs(L);
  int handler_status = scripting::luaLoadString(L, kErrorHandlerChunk);
  if (handler_status == 0) handler_status = scripting::luaPCall(L, 0, 1, 0);
  if (handler_status != 0) {
    throw InternalError("Cannot make the Lua error handler: " + scripting::luaToString(L, -1));
  }
  prepared.loadStatus = scripting::luaLoadString(L, code);
  prepared.code = std::move(code);
  return prepared;
}

PreparedState prepareLuaState(std::string code, RunLevels level) {
  PreparedState prepared = prepareLuaState(std::move(code));
  if (prepared.loadStatus != 0) return prepared;  // Its set-up stops at the message.
  prepared.boundContext = std::make_shared<RefType>();
  // Registered after the compile, as a set-up does: compiling runs nothing.
  registerLuaFunctions(prepared.instance->state(), level, SharedRef(prepared.boundContext),
                       luaFunctionTable());
  return prepared;
}

std::optional<PreparedState> PreparedLuaStates::take(const std::string& script_file,
                                                     RunLevels level, const std::string& code) {
  std::optional<PreparedState> found;
  {
    std::lock_guard lock(mu_);
    auto it = ready_.find({script_file, level});
    if (it == ready_.end()) return std::nullopt;
    found = std::move(it->second);
    ready_.erase(it);
  }
  // Made from an older version of the file: closed here, outside the lock.
  if (found->code != code) return std::nullopt;
  return found;
}

void PreparedLuaStates::put(const std::string& script_file, RunLevels level,
                            PreparedState state) {
  std::optional<PreparedState> replaced;
  std::lock_guard lock(mu_);
  auto [it, fresh] = ready_.try_emplace({script_file, level});
  if (!fresh) replaced = std::move(it->second);
  it->second = std::move(state);
}

void prepareNextLuaState(const RefType& ref, const std::string& script_file, RunLevels level) {
  if (!ref.globalStuff || !ref.globalStuff->preparedLuaStates || !ref.globalStuff->pageThreads) {
    return;
  }
  std::shared_ptr<PreparedLuaStates> store = ref.globalStuff->preparedLuaStates;
  startAfterAnswer(*ref.globalStuff->pageThreads, "lua prepare", [store, script_file, level] {
    try {
      store->put(script_file, level, prepareLuaState(readScriptFile(script_file), level));
    } catch (const std::exception&) {
      // An unreadable script or a state that cannot be made: the next set-up
      // builds its own and reports the failure as it always does.
    }
  });
}

}  // namespace brassvane::bridge
