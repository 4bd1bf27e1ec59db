// Time per page through the proxy (every script, the page-load row) against the
// fake game server, next to a direct fetch of the same page from the same server
// in the same run. The counters give both times and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "support/pipeline_harness.h"
#include "support/working_directory.h"

namespace {

using brassvane::server::pipeline_testing::browserRequest;
using brassvane::server::pipeline_testing::FakeGame;
using brassvane::server::pipeline_testing::Proxy;

void BM_PagePipeline(benchmark::State& state) {
  const size_t page_size = static_cast<size_t>(state.range(0));
  const bool logged_in = state.range(1) != 0;
  FakeGame game;
  game.pageSize = page_size;
  game.loggedIn = logged_in;
  std::string console;
  {
    brassvane::testing::CapturedStdout quiet;  // The proxy's console lines.
    Proxy proxy(game);
    proxy.writeScript("process-page.lua", "return function(t) return t.text end\n");
    proxy.writeScript("printer.lua", "return function(t) return t.text end\n");
    proxy.writeScript("automate.lua", "return function(t) return t.text end\n");
    proxy.writeScript("intercept.lua",
                      "return function(t) return submit_page(t.request_type, t.requestpath) end\n");
    proxy.start();
    proxy.get("/warmup.php");

    using Clock = std::chrono::steady_clock;
    Clock::duration proxied{}, direct{};
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto through = proxy.get("/page.php");
      auto t1 = Clock::now();
      auto straight = browserRequest(game.port(), "GET", "/page.php", "", "");
      auto t2 = Clock::now();
      if (through.body.size() < page_size || straight.body.size() < page_size) {
        state.SkipWithError("short page");
        break;
      }
      proxied += t1 - t0;
      direct += t2 - t1;
    }
    proxy.stop();
    const double n = static_cast<double>(state.iterations());
    const double proxy_us = std::chrono::duration<double, std::micro>(proxied).count() / n;
    const double direct_us = std::chrono::duration<double, std::micro>(direct).count() / n;
    state.counters["proxy_us"] = proxy_us;
    state.counters["direct_us"] = direct_us;
    state.counters["ratio"] = direct_us > 0 ? proxy_us / direct_us : 0;
  }
}

BENCHMARK(BM_PagePipeline)
    ->ArgNames({"bytes", "logged_in"})
    ->ArgsProduct({{2 * 1024, 50 * 1024, 500 * 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
