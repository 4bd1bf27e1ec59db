// A script run on a cached instance against one that sets up (and closes) a
// temporary instance, for a small and a large script; and the set-up of a fresh
// instance alone (the "setup lua:" interval of a page logged out), with the
// program's function table at level "process" over a context like a real page's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "bridge/instance_cache.h"
#include "bridge/instance_setup.h"
#include "bridge/lua_functions.h"
#include "bridge/prepared_states.h"
#include "bridge/script_call.h"
#include "client/session_request.h"
#include "core/log_writer.h"
#include "core/thread_registry.h"
#include "server/page_processing.h"
#include "server/request_context.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::bridge {
namespace {

// A script of about `size` bytes: a table of filler strings and an entry function
// that changes the page a little.
std::string scriptOfSize(size_t size) {
  std::string code = "local filler = {\n";
  for (int i = 0; code.size() < size; ++i) {
    code += "  \"line " + std::to_string(i) + " of filler text for the benchmark script\",\n";
  }
  code += "}\nreturn function(t) return (t.text:gsub('a', 'b')) .. #filler end\n";
  return code;
}

class Setting {
 public:
  explicit Setting(size_t script_size) {
    std::filesystem::create_directory("scripts");
    std::ofstream("scripts/bench.lua", std::ios::binary) << scriptOfSize(script_size);
    auto channel = std::make_shared<LogChannel>();
    ref.logStuff.requestLogChannel = channel;
    ref.logStuff.mainLogChannel = channel;
    ref.globalStuff = std::make_shared<GlobalRefStuff>();
    ref.otherStuff = OtherRefStuff{ConnectionType{}, std::make_shared<SessionDataType>()};
    discarder_ = std::make_unique<LogDiscarder>(channel);
  }
  ~Setting() {
    clearLuaInstanceCache(*ref.otherStuff->sessionData);
    discarder_.reset();
  }

  RefType ref;

 private:
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cd_{dir_.path()};
  std::unique_ptr<LogDiscarder> discarder_;
};

void runScript(benchmark::State& state, bool cached, bool prepared = false) {
  Setting setting(static_cast<size_t>(state.range(0)));
  setting.ref.stateLoaded = cached;
  if (prepared) {
    setting.ref.globalStuff->pageThreads = std::make_shared<ThreadRegistry>(kThreadKeepIdle);
    setting.ref.globalStuff->preparedLuaStates = std::make_shared<PreparedLuaStates>();
  }
  const Params params = {{"path", "/fight.php"}, {"raw_input_params", "[]"}};
  const std::string page(2000, 'a');
  for (auto _ : state) {
    auto outcome = run_lua_code("process", "scripts/bench.lua", setting.ref, params, page);
    if (isScriptError(outcome)) {
      state.SkipWithError(std::get<ScriptError>(outcome).message.c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
    if (prepared) {
      // A page's scripts run a millisecond or more apart: the next state is
      // made by then.
      state.PauseTiming();
      ThreadRegistry& threads = *setting.ref.globalStuff->pageThreads;
      while (threads.idleCount() < threads.size()) std::this_thread::yield();
      state.ResumeTiming();
    }
  }
  if (prepared) setting.ref.globalStuff->pageThreads->stopAndJoin();
}

void BM_CachedInstanceRun(benchmark::State& state) { runScript(state, true); }
void BM_TemporaryInstanceRun(benchmark::State& state) { runScript(state, false); }
void BM_PreparedTemporaryInstanceRun(benchmark::State& state) { runScript(state, false, true); }

// The context of a page logged out, as the server makes it: the request's
// processing functions, the session's connection (cookie, browser, game server)
// and data, the process-wide stuff; the state could not be read.
void makePageLike(RefType& ref) {
  ref.processingStuff = ProcessingRefStuff{server::processPage, server::fetchPageForRequest,
                                           client::httpreq, server::getCachedStatus};
  ref.otherStuff->connection.cookie =
      "PHPSESSID=5b1f0c3e9a7d4e2f8c6b0a1d3e5f7a9b; AWSALB=Qm9vIGxvZ2dlZCBvdXQgcGFnZQ";
  ref.otherStuff->connection.userAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36";
  ref.otherStuff->connection.serverBaseUri = uriFromString("http://www.qelmarch.com/");
  ref.logStuff.logListVar = std::make_shared<LockableCell<std::vector<std::string>>>();
  ref.globalStuff->shutdownSecretKey = "3f9c2a7e5b1d4c8a9e0f6b2d7a4c1e8f";
  ref.stateLoaded = false;
}

// One fresh set-up as a page logged out does it: the state made ahead (off the
// clock, by the registry's thread), the script file read, the level's functions
// registered, the main chunk run. Only setupLuaInstance is timed; closing the
// instance and making the next state are not.
void BM_FreshSetupProcess(benchmark::State& state) {
  Setting setting(static_cast<size_t>(state.range(0)));
  makePageLike(setting.ref);
  setting.ref.globalStuff->pageThreads = std::make_shared<ThreadRegistry>(kThreadKeepIdle);
  setting.ref.globalStuff->preparedLuaStates = std::make_shared<PreparedLuaStates>();
  ThreadRegistry& threads = *setting.ref.globalStuff->pageThreads;
  prepareNextLuaState(setting.ref, "scripts/bench.lua", kProcess);
  for (auto _ : state) {
    while (threads.idleCount() < threads.size()) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    SetupOutcome outcome = setupLuaInstance("process", "scripts/bench.lua", setting.ref);
    auto end = std::chrono::steady_clock::now();
    if (std::holds_alternative<ScriptError>(outcome)) {
      state.SkipWithError(std::get<ScriptError>(outcome).message.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  threads.stopAndJoin();
}

// The registration alone: the real function table at level "process" into a
// state made (and closed) off the clock.
void BM_RegisterFunctionsProcess(benchmark::State& state) {
  Setting setting(1024);
  makePageLike(setting.ref);
  const std::optional<RunLevels> level = runLevelFromName("process");
  for (auto _ : state) {
    PreparedState prepared = prepareLuaState("return function(t) return t.text end");
    auto start = std::chrono::steady_clock::now();
    registerLuaFunctions(prepared.instance->state(), *level, setting.ref, luaFunctionTable());
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// Reading the script file, as every set-up does.
void BM_ReadScriptFile(benchmark::State& state) {
  Setting setting(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readScriptFile("scripts/bench.lua"));
}

BENCHMARK(BM_FreshSetupProcess)
    ->Arg(1024)
    ->Arg(300 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterFunctionsProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadScriptFile)->Arg(1024)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_CachedInstanceRun)->Arg(1024)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemporaryInstanceRun)->Arg(1024)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedTemporaryInstanceRun)
    ->Arg(1024)
    ->Arg(300 * 1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brassvane::bridge

BENCHMARK_MAIN();
