// A request context over a temporary working directory: scripts go into its
// "scripts" folder, log lines queue on the context's channel until drained into
// lua-log.txt and timing-log.txt there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/instance_cache.h"
#include "core/log_file.h"
#include "core/records.h"
#include "support/working_directory.h"
#include "support/temp_dir.h"

namespace brassvane::bridge::bridge_testing {

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture() {
    std::filesystem::create_directory("scripts");
    auto channel = std::make_shared<LogChannel>();
    ref.logStuff.requestLogChannel = channel;
    ref.logStuff.mainLogChannel = channel;
    ref.globalStuff = std::make_shared<GlobalRefStuff>();
    ref.globalStuff->luaLog = std::make_shared<LogFile>("lua-log.txt");
    ref.globalStuff->timingLog = std::make_shared<LogFile>("timing-log.txt");
    ref.otherStuff = OtherRefStuff{ConnectionType{}, std::make_shared<SessionDataType>()};
    ref.stateLoaded = true;
  }
  ~BridgeFixture() override {
    // Host functions bound to the context hold the session: drop the instances
    // so that nothing keeps itself alive.
    clearLuaInstanceCache(session());
  }

  SessionDataType& session() { return *ref.otherStuff->sessionData; }

  static void writeScript(const std::string& path, const std::string& code) {
    std::ofstream(path, std::ios::binary) << code;
  }

  // Runs the queued log actions; gives the lines of the file written so far.
  std::vector<std::string> drainedLines(const std::string& file) {
    while (auto action = ref.logStuff.requestLogChannel->popFor(std::chrono::milliseconds(0))) {
      (*action)();
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cd_{dir_.path()};
  RefType ref;
};

// The lines of a captured console text.
inline std::vector<std::string> consoleLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace brassvane::bridge::bridge_testing
