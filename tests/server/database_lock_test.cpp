// The running program while another program (a SQLite shell, a database
// browser) holds its run log locked and never lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/character_file_name.h"
#include "core/database.h"
#include "state/database_writer.h"
#include "support/eventually.h"
#include "support/marking_scripts.h"
#include "support/pipeline_harness.h"

namespace brassvane::server::pipeline_testing {
namespace {

// The rows of the pages answered meanwhile wait for the lock, more of them
// than the writer's queue holds, so that their loggers wait for room as well:
// the stop still ends, soon after its drain limit, and gives up those rows.
TEST(DatabaseLock, AStopEndsWhileAnotherProgramHoldsTheRunLog) {
  FakeGame game;
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.drainLimit = std::chrono::milliseconds(300);
  proxy.start();
  ASSERT_EQ(proxy.get("/first.php").status, 200);
  ASSERT_EQ(proxy.waitForRows(1).size(), 1u);

  // The working directory is the proxy's base directory.
  Database other("logs/raw/" + runLogFileName(FakeGame::kName, 4));
  runDbCommand(other, "BEGIN EXCLUSIVE;", {});
  const int pages = int{state::DatabaseWriter::kRowQueueCapacity} + 8;
  for (int i = 0; i < pages; ++i) {
    ASSERT_EQ(proxy.get("/p" + std::to_string(i) + ".php").status, 200) << i;
  }

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    proxy.stop();
    stopped = true;
  });
  const bool in_time = testing::eventually([&] { return stopped.load(); }, std::chrono::seconds(30));
  // Should the stop wait for the lock, letting go of it ends the wait.
  runDbCommand(other, "ROLLBACK;", {});
  stopper.join();
  EXPECT_TRUE(in_time) << "the stop waited for the other program's lock";
  std::vector<Proxy::Row> rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("requestedurl"), "/first.php");
}

}  // namespace
}  // namespace brassvane::server::pipeline_testing
