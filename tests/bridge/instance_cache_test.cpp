#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/instance_cache.h"
#include "bridge/prepared_states.h"
#include "bridge/script_call.h"
#include "bridge_fixture.h"
#include "core/thread_registry.h"
#include "scripting/lua_chunks.h"
#include "support/eventually.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::BridgeFixture;
using scripting::LuaStateRef;

// Every run counts up in the instance's own globals.
const char* kCounter = "n = 0\nreturn function(t) n = n + 1; return tostring(n) end";

class InstanceCacheTest : public BridgeFixture {
 protected:
  InstanceCacheTest() { writeScript("scripts/count.lua", kCounter); }

  std::string run(const std::string& level, const std::string& file = "scripts/count.lua") {
    auto outcome = run_lua_code(level, file, ref, {}, "");
    if (auto* error = std::get_if<ScriptError>(&outcome)) return "error: " + error->message;
    const ScriptValues& values = std::get<ScriptValues>(outcome);
    return values.size() == 1 && values[0] ? *values[0] : "bad shape";
  }

  size_t cacheSize() { return session().luaInstanceCache.get().size(); }

  // Gives the context a page registry and a store of states made ahead.
  ThreadRegistry& prepareStatesAhead() {
    ref.globalStuff->pageThreads = std::make_shared<ThreadRegistry>(kThreadKeepIdle);
    ref.globalStuff->preparedLuaStates = std::make_shared<PreparedLuaStates>();
    return *ref.globalStuff->pageThreads;
  }
  // Waits until the state for the next run is made.
  static void waitPrepared(ThreadRegistry& threads) {
    testing::eventually([&] { return threads.idleCount() >= threads.size(); });
  }
};

// Runs Lua code on the instance: its result as text.
std::string evalIn(LuaInstance& instance, const std::string& code) {
  LuaStateRef L = instance.state();
  int top = scripting::luaGetTop(L);
  int status = scripting::luaLoadString(L, code);
  if (status == 0) status = scripting::luaPCall(L, 0, 1, 0);
  std::string out = scripting::luaToString(L, -1);
  scripting::luaSetTop(L, top);
  return status == 0 ? out : "error: " + out;
}

TEST_F(InstanceCacheTest, CachedOnlyForWheneverOrReadableState) {
  struct Case {
    std::string level;
    std::optional<bool> state_loaded;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"whenever", std::nullopt, true}, {"whenever", false, true}, {"whenever", true, true},
      {"process", std::nullopt, false}, {"process", false, false}, {"process", true, true},
      {"printer", false, false},        {"automate", true, true},  {"intercept", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " " + (c.state_loaded ? std::to_string(*c.state_loaded) : "unset"));
    clearLuaInstanceCache(session());
    ref.stateLoaded = c.state_loaded;
    EXPECT_EQ(run(c.level), "1");
    EXPECT_EQ(run(c.level), c.cached ? "2" : "1");
    EXPECT_EQ(cacheSize(), c.cached ? 1u : 0u);
    EXPECT_EQ(LuaInstance::liveCount(), c.cached ? 1 : 0);
  }
}

// States made ahead of need are still fresh ones: every run without loaded
// state starts from a state nothing else has run in, and from the script file
// as it is at that moment.
TEST_F(InstanceCacheTest, StatesMadeAheadAreFreshAndFollowTheScriptFile) {
  ThreadRegistry& threads = prepareStatesAhead();
  ref.stateLoaded = false;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run("process"), "1");
    waitPrepared(threads);
  }
  // One state waits for the next run; none is left open by the runs themselves.
  EXPECT_EQ(LuaInstance::liveCount(), 1);
  writeScript("scripts/count.lua", "n = 10\nreturn function(t) n = n + 1; return tostring(n) end");
  EXPECT_EQ(run("process"), "11");  // Not the state made from the old text.
  waitPrepared(threads);
  EXPECT_EQ(run("process"), "11");
  threads.stopAndJoin();
  ref.globalStuff->preparedLuaStates.reset();
  EXPECT_EQ(LuaInstance::liveCount(), 0);
}

// A state made ahead has its level's functions already registered: they act
// for the context of the run that takes the state, and a state made for one
// level is never handed to a run of another.
TEST_F(InstanceCacheTest, StatesMadeAheadActForTheRunThatTakesThem) {
  ThreadRegistry& threads = prepareStatesAhead();
  writeScript("scripts/who.lua",
              "return function() return get_shutdown_secret_key() .. ' ' .. "
              "tostring(submit_page ~= nil) end");
  ref.stateLoaded = false;
  struct Step {
    std::string level;
    std::string key;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"process", "first", "first false"},     // Made on the spot; the next is made ahead.
      {"process", "second", "second false"},   // Made ahead, for this run's context.
      {"intercept", "third", "third true"},    // Not the state made for "process".
      {"intercept", "fourth", "fourth true"},  // Made ahead for "intercept".
      {"process", "fifth", "fifth false"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.level + " " + step.key);
    // Each run has a context of its own, with its own key.
    auto previous = ref.globalStuff;
    ref.globalStuff = std::make_shared<GlobalRefStuff>();
    ref.globalStuff->luaLog = previous->luaLog;
    ref.globalStuff->timingLog = previous->timingLog;
    ref.globalStuff->pageThreads = previous->pageThreads;
    ref.globalStuff->preparedLuaStates = previous->preparedLuaStates;
    ref.globalStuff->shutdownSecretKey = step.key;
    EXPECT_EQ(run(step.level, "scripts/who.lua"), step.expected);
    waitPrepared(threads);
  }
  threads.stopAndJoin();
  ref.globalStuff->preparedLuaStates.reset();
  EXPECT_EQ(LuaInstance::liveCount(), 0);
}

TEST_F(InstanceCacheTest, KeyIsScriptFileAndLevel) {
  writeScript("scripts/other.lua", kCounter);
  EXPECT_EQ(run("process"), "1");
  EXPECT_EQ(run("printer"), "1");
  EXPECT_EQ(run("process", "scripts/other.lua"), "1");
  EXPECT_EQ(run("process"), "2");
  EXPECT_EQ(run("printer"), "2");
  EXPECT_EQ(cacheSize(), 3u);
  auto map = session().luaInstanceCache.get();
  EXPECT_EQ(map.count({"scripts/count.lua", "process"}), 1u);
  EXPECT_EQ(map.count({"scripts/count.lua", "printer"}), 1u);
  EXPECT_EQ(map.count({"scripts/other.lua", "process"}), 1u);
}

TEST_F(InstanceCacheTest, TemporaryRunsNeitherUseNorReplaceTheCache) {
  EXPECT_EQ(run("process"), "1");
  auto before = session().luaInstanceCache.get();
  ref.stateLoaded = false;
  EXPECT_EQ(run("process"), "1");
  EXPECT_EQ(session().luaInstanceCache.get(), before);
  ref.stateLoaded = true;
  EXPECT_EQ(run("process"), "2");
}

TEST_F(InstanceCacheTest, FailedSetUpIsNeverCachedAndIsTriedAgain) {
  writeScript("scripts/bad.lua", "return function(");
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStdout();
    std::string result = run("whenever", "scripts/bad.lua");
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.rfind("error: error 3 loading code (scripts/bad.lua):\n", 0), 0u) << result;
    EXPECT_EQ(console.rfind("luaload error!\n", 0), 0u) << console;
    EXPECT_EQ(cacheSize(), 0u);
  }
  // The next run after the file is mended sets up a working instance.
  writeScript("scripts/bad.lua", kCounter);
  EXPECT_EQ(run("whenever", "scripts/bad.lua"), "1");
  // A changed file takes effect only with a new instance.
  writeScript("scripts/bad.lua", "return function() return 'new' end");
  EXPECT_EQ(run("whenever", "scripts/bad.lua"), "2");
  clearLuaInstanceCache(session());
  EXPECT_EQ(run("whenever", "scripts/bad.lua"), "new");
}

TEST_F(InstanceCacheTest, ThousandFailedSetUpsLeaveNoState) {
  writeScript("scripts/syntax.lua", "return function(");
  writeScript("scripts/raises.lua", "error({})");
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; ++i) {
    ref.stateLoaded = (i % 2) == 0;
    const char* file = (i % 4) < 2 ? "scripts/syntax.lua" : "scripts/raises.lua";
    EXPECT_TRUE(isScriptError(run_lua_code("process", file, ref, {}, "")));
    EXPECT_THROW(run_lua_code("Process", "scripts/count.lua", ref, {}, ""), InternalError);
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(LuaInstance::liveCount(), 0);
  EXPECT_EQ(cacheSize(), 0u);
}

TEST_F(InstanceCacheTest, FailingActionReleasesTheLockAndClosesTemporaries) {
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded);
    clearLuaInstanceCache(session());
    ref.stateLoaded = loaded;
    using Result = ScriptOutcome<int>;
    EXPECT_THROW(withLuaInstance("process", "scripts/count.lua", ref,
                                 [](LuaInstance&) -> Result { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(LuaInstance::liveCount(), loaded ? 1 : 0);
    // Not left locked: the next run goes through.
    EXPECT_EQ(run("process"), "1");
  }
}

TEST_F(InstanceCacheTest, InstanceDroppedDuringARunLivesUntilTheRunEnds) {
  using Result = ScriptOutcome<std::string>;
  struct Case {
    std::string name;
    void (*drop)(SessionDataType&);
  };
  const std::vector<Case> cases = {
      {"cache emptied", [](SessionDataType& s) { clearLuaInstanceCache(s); }},
      {"replaced by a duplicate",
       [](SessionDataType& s) {
         detail::storeCachedInstance(s, "scripts/count.lua", "process",
                                     std::make_shared<LuaInstance>());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLuaInstanceCache(session());
    EXPECT_EQ(run("process"), "1");
    Result result = withLuaInstance("process", "scripts/count.lua", ref, [&](LuaInstance& instance) {
      c.drop(session());
      // Still open and still the script's own state.
      return Result{evalIn(instance, "return brassvane_stored_wrapped_function() .. '/' .. n")};
    });
    EXPECT_EQ(std::get<std::string>(result), "2/2");
    // The dropped instance is closed now that its run is over.
    EXPECT_EQ(LuaInstance::liveCount(), static_cast<long long>(cacheSize()));
  }
  clearLuaInstanceCache(session());
  EXPECT_EQ(run("process"), "1");
}

TEST_F(InstanceCacheTest, RunsOnOneInstanceNeverOverlap) {
  using Result = ScriptOutcome<bool>;
  EXPECT_EQ(run("whenever"), "1");
  std::shared_ptr<LuaInstance> instance =
      session().luaInstanceCache.get().at({"scripts/count.lua", "whenever"});

  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> first_done{false};
  std::jthread first([&] {
    withLuaInstance("whenever", "scripts/count.lua", ref, [&](LuaInstance&) {
      entered.set_value();
      release.get_future().wait();
      first_done = true;
      return Result{true};
    });
  });
  entered.get_future().wait();
  // The first run holds the instance's lock for its whole action.
  EXPECT_FALSE(instance->runLock().try_lock());
  std::promise<bool> second_saw_first_done;
  std::jthread second([&] {
    withLuaInstance("whenever", "scripts/count.lua", ref, [&](LuaInstance&) {
      second_saw_first_done.set_value(first_done.load());
      return Result{true};
    });
  });
  release.set_value();
  EXPECT_TRUE(second_saw_first_done.get_future().get());
}

}  // namespace
}  // namespace brassvane::bridge
