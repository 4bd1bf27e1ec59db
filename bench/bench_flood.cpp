// A flood through the real program in a child process: eight clients ask for
// three pages (2 KiB, 50 KiB and 500 KiB) one after another, as fast as they
// are answered, for a bounded time and number of pages, from the fake game
// server on 127.0.0.1. The counters give the pages per second, the program's
// peak resident memory, and how many page-load rows and files-downloaded.txt
// lines are missing once it has stopped: both must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/character_file_name.h"
#include "core/database.h"
#include "support/fake_server.h"
#include "support/pipeline_harness.h"
#include "support/serving_program.h"
#include "support/temp_dir.h"

namespace {

using brassvane::server::pipeline_testing::browserRequest;
using brassvane::server::pipeline_testing::FakeGame;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr long long kPageLimit = 400000;
constexpr const char* kMarker = "/flood-";

struct FloodPage {
  std::string path;
  brassvane::testing::FakeReply reply;
};

std::vector<FloodPage> floodPages() {
  std::vector<FloodPage> pages;
  for (size_t size : {size_t{2 * 1024}, size_t{50 * 1024}, size_t{500 * 1024}}) {
    std::string path = std::string(kMarker) + std::to_string(size) + ".php";
    pages.push_back({path, brassvane::testing::FakeReply::htmlPage(
                               "<html><body>" + std::string(size, 'x') + "</body></html>")});
  }
  return pages;
}

// Lines of files-downloaded.txt written for flood pages by the page worker.
long long floodLines(const std::filesystem::path& file) {
  long long n = 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find("proxy:") != std::string::npos && line.find(kMarker) != std::string::npos) ++n;
  }
  return n;
}

long long floodRows(const std::filesystem::path& file) {
  brassvane::Database db(file.string());
  std::vector<brassvane::DbRow> result = brassvane::runDbQuery(
      db, "SELECT count(*) FROM pageloads WHERE instr(requestedurl, ?) > 0;",
      {brassvane::DbParam(kMarker)});
  return std::stoll(result.at(0).at(0).value().value_or("0"));
}

void writeScripts(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "scripts");
  for (const char* name : {"process-page.lua", "printer.lua", "automate.lua"}) {
    std::ofstream(dir / "scripts" / name) << "return function(t) return t.text end\n";
  }
  std::ofstream(dir / "scripts" / "intercept.lua")
      << "return function(t) return submit_page(t.request_type, t.requestpath) end\n";
}

void BM_Flood(benchmark::State& state) {
  const auto duration = std::chrono::seconds(state.range(0));
  const std::vector<FloodPage> pages = floodPages();
  FakeGame game;
  game.setOverride([&pages](const brassvane::testing::FakeRequest& request)
                       -> std::optional<brassvane::testing::FakeReply> {
    const std::string line = request.requestLine();
    for (const FloodPage& page : pages) {
      if (line.find(page.path + " ") != std::string::npos) return page.reply;
    }
    return std::nullopt;
  });
  brassvane::testing::TempDir dir;
  writeScripts(dir.path());
  brassvane::testing::ServingProgram program(BRASSVANE_BINARY_PATH, dir.path(), game.url());
  const int port = program.port();
  if (!program.waitServing()) {
    state.SkipWithError("the program did not start");
    return;
  }
  browserRequest(port, "GET", "/warmup.php");

  for (auto _ : state) {
    std::atomic<long long> answered{0}, failed{0};
    const auto start = Clock::now();
    const auto until = start + duration;
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          for (size_t i = static_cast<size_t>(c); Clock::now() < until; ++i) {
            if (answered.load() + failed.load() >= kPageLimit) break;
            try {
              auto answer = browserRequest(port, "GET", pages[i % pages.size()].path);
              (answer.status == 200 ? answered : failed).fetch_add(1);
            } catch (const std::exception&) {
              failed.fetch_add(1);
            }
          }
        });
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The rows and lines still queued are written during the stop.
    const long peak_kib = program.shutDown();
    const long long rows = floodRows(
        dir.path() / "logs" / "raw" / brassvane::runLogFileName(FakeGame::kName, 4));
    const long long lines = floodLines(dir.path() / "files-downloaded.txt");
    state.counters["pages"] = static_cast<double>(answered.load());
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["pages_per_s"] = static_cast<double>(answered.load()) / seconds;
    state.counters["peak_rss_mb"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["rows_missing"] = static_cast<double>(answered.load() - rows);
    state.counters["lines_missing"] = static_cast<double>(answered.load() - lines);
    if (rows != answered.load() || lines != answered.load()) {
      state.SkipWithError("rows or log lines missing");
    }
  }
}

BENCHMARK(BM_Flood)
    ->ArgName("seconds")
    ->Arg(10)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
