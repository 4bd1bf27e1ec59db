// One large page through the real program in a child process, with the shipped
// scripts, from the fake game server on 127.0.0.1: pages of 1, 16 and 63 MiB
// (just under the 64 MiB bound on an answer's body), logged in (every script
// runs and the page-load row is written) and logged out. Each page gets a fresh
// program. The counters give the program's peak resident memory before the
// page (after a small warm-up page) and once it is done with (its row written,
// or the next page answered), what the page added, that as a multiple of the
// page's size, and the seconds until the browser had the whole page and until
// the page was done with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/character_file_name.h"
#include "core/database.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/pipeline_harness.h"
#include "support/serving_program.h"
#include "support/temp_dir.h"

namespace {

using brassvane::server::pipeline_testing::browserRequest;
using brassvane::server::pipeline_testing::FakeGame;
using brassvane::server::pipeline_testing::writeShippedScripts;
using Clock = std::chrono::steady_clock;

constexpr const char* kLargePath = "/large.php";

// A page of table rows, as a long game page is made, of exactly `size` bytes.
std::string largePage(size_t size) {
  std::string page = "<html><body><table>\n";
  const std::string end = "</table></body></html>\n";
  for (long n = 0; page.size() + end.size() < size; ++n) {
    page += "<tr><td class=\"item\">Item " + std::to_string(n) +
            "</td><td><a href=\"inv_use.php?which=3&whichitem=" + std::to_string(n % 9973) +
            "\">use</a></td></tr>\n";
  }
  page.resize(size - end.size(), ' ');
  return page + end;
}

// The page texts of the large page's rows in the run log, or of `column`.
std::vector<std::string> largeRows(const std::filesystem::path& file,
                                   const std::string& column = "pagetext") {
  if (!std::filesystem::exists(file)) return {};
  brassvane::Database db(file.string(), brassvane::Database::Mode::kReadOnly);
  std::vector<std::string> texts;
  for (const brassvane::DbRow& row : brassvane::runDbQuery(
           db, "SELECT " + column + " FROM pageloads WHERE instr(requestedurl, ?) > 0;",
           {brassvane::DbParam(kLargePath)})) {
    texts.push_back(row.at(0).value().value_or(""));
  }
  return texts;
}

void BM_LargePage(benchmark::State& state) {
  const size_t page_size = static_cast<size_t>(state.range(0)) << 20;
  const bool logged_in = state.range(1) != 0;
  const std::string page = largePage(page_size);
  const brassvane::testing::FakeReply reply = brassvane::testing::FakeReply::htmlPage(page);
  FakeGame game;
  game.loggedIn = logged_in;
  game.setOverride([&reply](const brassvane::testing::FakeRequest& request)
                       -> std::optional<brassvane::testing::FakeReply> {
    if (request.requestLine().find(std::string(kLargePath) + " ") == std::string::npos) {
      return std::nullopt;
    }
    return reply;
  });

  for (auto _ : state) {
    brassvane::testing::TempDir dir;
    writeShippedScripts(dir.path());
    brassvane::testing::ServingProgram program(BRASSVANE_BINARY_PATH, dir.path(), game.url());
    const int port = program.port();
    if (!program.waitServing()) {
      state.SkipWithError("the program did not start");
      return;
    }
    // Every script's instance, the session, the run log and its writer exist
    // before the measure starts.
    browserRequest(port, "GET", "/warmup.php");
    const long before_kib = program.peakKib();
    const std::filesystem::path run_log =
        dir.path() / "logs" / "raw" / brassvane::runLogFileName(FakeGame::kName, 4);

    const auto start = Clock::now();
    auto answer = browserRequest(port, "GET", kLargePath);
    const auto answered = Clock::now();
    // Logged in, the page's row is written after the answer; logged out, the
    // page is done with once the next page is answered.
    bool row_written = true;
    if (logged_in) {
      row_written = brassvane::testing::eventually(
          [&] {
            try {
              return !largeRows(run_log, "length(pagetext)").empty();
            } catch (const std::exception&) {
              return false;  // Locked by the writer for the moment.
            }
          },
          std::chrono::seconds(60));
    } else {
      browserRequest(port, "GET", "/after.php");
    }
    const auto written = Clock::now();
    const long peak_kib = program.peakKib();
    program.shutDown();

    if (answer.status != 200 || answer.body != page) {
      state.SkipWithError("the browser did not get the page as it was");
      return;
    }
    if (logged_in) {
      std::vector<std::string> rows = largeRows(run_log);
      if (!row_written || rows.size() != 1 || rows[0] != page) {
        state.SkipWithError("the page-load row does not hold the page as it was");
        return;
      }
    }
    const double added_mb = static_cast<double>(peak_kib - before_kib) / 1024.0;
    state.counters["page_mb"] = static_cast<double>(page_size >> 20);
    state.counters["before_rss_mb"] = static_cast<double>(before_kib) / 1024.0;
    state.counters["peak_rss_mb"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["added_rss_mb"] = added_mb;
    state.counters["added_per_page"] = added_mb / static_cast<double>(page_size >> 20);
    state.counters["answer_s"] = std::chrono::duration<double>(answered - start).count();
    state.counters["written_s"] = std::chrono::duration<double>(written - start).count();
  }
}

BENCHMARK(BM_LargePage)
    ->ArgNames({"mib", "logged_in"})
    ->ArgsProduct({{1, 16, 63}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
