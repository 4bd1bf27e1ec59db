#include "bridge/instance_cache.h"

#include "core/after_answer.h"

namespace brassvane::bridge {

void clearLuaInstanceCache(SessionDataType& session) {
  // The old map is destroyed here, outside the cell's lock: closing a state may
  // take a while and runs the script's finalizers.
  LuaInstanceMap old = session.luaInstanceCache.exchange(LuaInstanceMap{});
}

void closeLuaInstanceCache(SessionDataType& session) {
  session.luaInstanceCacheClosed.store(true);
  clearLuaInstanceCache(session);
}

namespace detail {

std::shared_ptr<LuaInstance> findCachedInstance(SessionDataType& session,
                                                const std::string& script_file,
                                                const std::string& level) {
  return session.luaInstanceCache.modify([&](LuaInstanceMap& map) -> std::shared_ptr<LuaInstance> {
    auto it = map.find({script_file, level});
    if (it == map.end()) return nullptr;
    return it->second;
  });
}

void storeCachedInstance(SessionDataType& session, const std::string& script_file,
                         const std::string& level, std::shared_ptr<LuaInstance> instance) {
  std::shared_ptr<LuaInstance> replaced = session.luaInstanceCache.modify(
      [&](LuaInstanceMap& map) {
        // Refused, the instance goes with the run that made it.
        if (session.luaInstanceCacheClosed.load()) return std::move(instance);
        std::shared_ptr<LuaInstance>& slot = map[{script_file, level}];
        std::swap(slot, instance);
        return std::move(instance);
      });
  // `replaced` (a duplicate after two simultaneous misses) is released here,
  // outside the lock; its own run may still hold it.
}

SetupOutcome setUpTimed(const std::string& level, const std::string& script_file,
                        const RefType& ref) {
  return logTimeInterval(ref, "setup lua instance: " + script_file + "|" + level,
                         [&] { return setupLuaInstance(level, script_file, ref); });
}

void closeTimed(const RefType& ref, std::unique_ptr<LuaInstance> instance) {
  // Nothing of the page needs the state any more: it is closed once the
  // page's answer is out, off the page worker.
  std::shared_ptr<LuaInstance> closing(std::move(instance));
  runAfterAnswer([ref, closing]() mutable {
    try {
      logTimeInterval(ref, "close lua", [&] { closing.reset(); });
    } catch (...) {
      closing.reset();  // The interval could not be logged; the state still goes.
    }
  });
}

}  // namespace detail
}  // namespace brassvane::bridge
