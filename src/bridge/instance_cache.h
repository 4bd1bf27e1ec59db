// The per-session cache of Lua instances, one per (script file, run level), and
// withLuaInstance, which hands a script run its instance: a cached one (level
// "whenever", or the request's character state is loaded) under the instance's own
// lock, else a temporary one closed after the run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/instance_setup.h"
#include "bridge/lua_instance.h"
#include "bridge/script_error.h"
#include "core/records.h"
#include "core/text_log.h"

namespace brassvane::bridge {

// Drops every cached instance of the session. Instances that a run still holds
// stay open until that run ends; the others are closed now.
void clearLuaInstanceCache(SessionDataType& session);

// For a closed session: drops every cached instance as clearLuaInstanceCache
// does, and makes the cache refuse every instance stored from now on (a run
// still going keeps its own instance until it ends).
void closeLuaInstanceCache(SessionDataType& session);

namespace detail {

// The cached instance for the key, or nothing.
std::shared_ptr<LuaInstance> findCachedInstance(SessionDataType& session,
                                                const std::string& script_file,
                                                const std::string& level);
// Stores the instance under the key; an instance stored there meanwhile is
// dropped. A closed cache stores nothing.
void storeCachedInstance(SessionDataType& session, const std::string& script_file,
                         const std::string& level, std::shared_ptr<LuaInstance> instance);
// setupLuaInstance inside the "setup lua instance: " interval.
SetupOutcome setUpTimed(const std::string& level, const std::string& script_file,
                        const RefType& ref);
// Closes a temporary instance inside the "close lua" interval, after the answer
// when the thread holds an AfterAnswer.
void closeTimed(const RefType& ref, std::unique_ptr<LuaInstance> instance);

template <typename Result, typename Action>
Result runLocked(const std::shared_ptr<LuaInstance>& instance, Action& action) {
  // The lock is released before the last reference can go, so an instance that
  // left the cache meanwhile is closed only after its run has let it go.
  std::lock_guard lock(instance->runLock());
  return action(*instance);
}

}  // namespace detail

// Runs the action on the instance for (script file, level) and returns its result;
// a failed set-up is returned as the ScriptError and the action does not run. The
// action returns a std::variant whose first alternative is ScriptError.
// Exceptions of the set-up and of the action pass through; a temporary instance is
// closed on every path.
template <typename Action>
std::invoke_result_t<Action&, LuaInstance&> withLuaInstance(const std::string& level,
                                                             const std::string& script_file,
                                                             const RefType& ref, Action&& action) {
  using Result = std::invoke_result_t<Action&, LuaInstance&>;
  static_assert(std::is_same_v<std::variant_alternative_t<0, Result>, ScriptError>);

  if (instanceIsCached(level, ref)) {
    SessionDataType& session = refSessionData(ref);
    if (auto instance = detail::findCachedInstance(session, script_file, level)) {
      return detail::runLocked<Result>(instance, action);
    }
    SetupOutcome setup = detail::setUpTimed(level, script_file, ref);
    if (auto* error = std::get_if<ScriptError>(&setup)) return Result{std::move(*error)};
    std::shared_ptr<LuaInstance> instance =
        std::move(std::get<std::unique_ptr<LuaInstance>>(setup));
    detail::storeCachedInstance(session, script_file, level, instance);
    return detail::runLocked<Result>(instance, action);
  }

  SetupOutcome setup = detail::setUpTimed(level, script_file, ref);
  if (auto* error = std::get_if<ScriptError>(&setup)) return Result{std::move(*error)};
  std::unique_ptr<LuaInstance> instance = std::move(std::get<std::unique_ptr<LuaInstance>>(setup));
  // Nobody else can reach a temporary instance: no lock. On an exception the
  // unique_ptr closes it on the way out.
  Result result = action(*instance);
  detail::closeTimed(ref, std::move(instance));
  return result;
}

}  // namespace brassvane::bridge
