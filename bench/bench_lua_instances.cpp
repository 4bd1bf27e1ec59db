// A script run on a cached instance against one that sets up (and closes) a
// temporary instance, for a small and a large script.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/instance_cache.h"
#include "bridge/prepared_states.h"
#include "bridge/script_call.h"
#include "core/log_writer.h"
#include "core/thread_registry.h"
#include "support/working_directory.h"
#include "support/temp_dir.h"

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

BENCHMARK(BM_CachedInstanceRun)->Arg(1024)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemporaryInstanceRun)->Arg(1024)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedTemporaryInstanceRun)
    ->Arg(1024)
    ->Arg(300 * 1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brassvane::bridge

BENCHMARK_MAIN();
