// Time per page through the running proxy (every script, the page-load row)
// against the fake game server, logged in and logged out, next to a direct fetch
// of the same page from the same server in the same run. The counters give the
// median and the 99th percentile of both, and what the proxy adds to each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/conn_stream.h"
#include "client/socket.h"
#include "support/pipeline_harness.h"
#include "support/working_directory.h"

namespace {

// The value below which the given share of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(share * static_cast<double>(samples.size()));
  return samples[std::min(rank, samples.size() - 1)];
}

// The direct fetch over one kept-open connection, as the proxy itself reaches the
// game server, so that the direct figure holds no connection set-up of its own.
class KeptConnection {
 public:
  explicit KeptConnection(int port)
      : conn_(brassvane::client::connectTcp("127.0.0.1", port, std::chrono::seconds(30)),
              std::chrono::seconds(60)) {}

  // The body of the answer to a GET of the path.
  std::string get(const std::string& path) {
    conn_.connPut("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    conn_.connFlush();
    long long length = 0;
    for (;;) {
      std::string line = conn_.getLineRaw();
      if (line.empty()) throw std::runtime_error("the game server closed the connection");
      if (line == "\r\n" || line == "\n") break;
      if (line.rfind("Content-Length:", 0) == 0) length = std::stoll(line.substr(15));
    }
    return conn_.connGet(length);
  }

 private:
  brassvane::client::PlainConn conn_;
};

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
    std::vector<double> proxied, direct;
    KeptConnection game_connection(game.port());
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto through = proxy.get("/page.php");
      auto t1 = Clock::now();
      std::string straight = game_connection.get("/page.php");
      auto t2 = Clock::now();
      if (through.status != 200 || through.body.size() < page_size ||
          straight.size() < page_size) {
        state.SkipWithError("short or failed page");
        break;
      }
      proxied.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      direct.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    proxy.stop();
    if (proxied.empty()) return;
    const double proxy_p50 = percentile(proxied, 0.50), proxy_p99 = percentile(proxied, 0.99);
    const double direct_p50 = percentile(direct, 0.50), direct_p99 = percentile(direct, 0.99);
    state.counters["direct_p50_us"] = direct_p50;
    state.counters["direct_p99_us"] = direct_p99;
    state.counters["proxy_p50_us"] = proxy_p50;
    state.counters["proxy_p99_us"] = proxy_p99;
    state.counters["added_p50_us"] = proxy_p50 - direct_p50;
    state.counters["added_p99_us"] = proxy_p99 - direct_p99;
  }
}

BENCHMARK(BM_PagePipeline)
    ->ArgNames({"bytes", "logged_in"})
    ->ArgsProduct({{2 * 1024, 50 * 1024, 500 * 1024}, {0, 1}})
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
