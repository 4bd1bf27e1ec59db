// A logged-in game session for script-function tests: the fake game server on
// 127.0.0.1 behind a real connection manager and session request, the state
// database in a temporary base directory with the state loaded, and a runner that
// executes a Lua snippet inside a script of a chosen entry point.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "bridge/entry_points.h"
#include "bridge_fixture.h"
#include "client/connection_manager.h"
#include "client/game_api.h"
#include "client/session_request.h"
#include "core/records.h"
#include "state/database_writer.h"
#include "state/session_databases.h"
#include "state/state_loading.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::bridge::bridge_testing {

// Runs the snippet given as the page text and gives "ok:" + its results joined
// by "|" (each through tostring), or "err:" + the Lua error value.
inline constexpr const char* kSnippetRunner =
    "local function pack(...) return select('#', ...), {...} end\n"
    "return function(t)\n"
    "  local n, r = pack(pcall(loadstring(t.text)))\n"
    "  local out = {}\n"
    "  for i = 2, n do out[#out + 1] = tostring(r[i]) end\n"
    "  if r[1] then return 'ok:' .. table.concat(out, '|') end\n"
    "  return 'err:' .. tostring(r[2])\n"
    "end\n";

// The request target of a request line, in origin form (the session connection
// sends the absolute form).
inline std::string originTarget(const std::string& request_line) {
  std::string target = request_line.substr(request_line.find(' ') + 1);
  target = target.substr(0, target.rfind(' '));
  if (target.rfind("http://", 0) == 0) {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target;
}

inline std::string httpOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Where a snippet runs: the script of that entry point, at its run level.
enum class Level { kAutomate, kPrinter, kProcess, kWhenever };

class GameSessionFixture : public BridgeFixture {
 protected:
  GameSessionFixture()
      : no_proxy_("BRASSVANE_USE_PROXY_SERVER", nullptr),
        base_dir_("BRASSVANE_DIRECTORY", dir_.path().c_str()),
        server_(testing::FakeServer::Options{},
                [this](const testing::FakeRequest& r) { return reply(r); }),
        states_(state::DatabaseRegistry::Kind::kState) {
    for (const char* script : {"process-page", "printer", "automate", "chat"}) {
      writeScript(std::string("scripts/") + script + ".lua", kSnippetRunner);
    }
    ref.globalStuff->httpLog = std::make_shared<LogFile>("http-log.txt");
    ref.globalStuff->filesDownloadedLog = std::make_shared<LogFile>("files-downloaded.txt");
    channel_ = client::startConnectionManager(server_.url("/"));
    ProcessingRefStuff processing;
    processing.rawRequest = client::httpreq;
    processing.fetchPage = [](const RefType& r, const Uri& uri, const OptParams& fields) {
      return client::httpreq(r, uri, fields, false);
    };
    processing.statusGetter = [](const RefType& r, const std::string& label) {
      return statusSlotReader(r, label, client::getStatus);
    };
    ref.processingStuff = processing;
    ref.otherStuff->connection = ConnectionType{"PHPSESSID=abc123", "test-agent",
                                                uriFromString(server_.url("/")), channel_};
    session().withStateDatabase = state::stateDatabaseFunction(states_);
    state::loadStateFromDatabase(ref);
  }
  ~GameSessionFixture() override {
    clearLuaInstanceCache(session());
    states_.drainAndStop(std::chrono::seconds(10));
    channel_->stop();
  }

  std::string run(const std::string& snippet, Level level = Level::kAutomate) {
    testing::CapturedStdout console;
    const Uri uri = uriFromString("/main.php");
    ScriptOutcome<std::string> outcome;
    switch (level) {
      case Level::kAutomate: outcome = runAutomateScript(ref, uri, uri, snippet, {}); break;
      case Level::kPrinter: outcome = runPrinterScript(ref, uri, uri, snippet, {}); break;
      case Level::kProcess: outcome = runProcessPageScript(ref, uri, uri, snippet, {}); break;
      case Level::kWhenever: outcome = runChatScript(ref, uri, uri, snippet, {}); break;
    }
    console_ = console.text();
    if (auto* error = std::get_if<ScriptError>(&outcome)) return "script error: " + error->message;
    return std::get<std::string>(outcome);
  }

  // The character the status answers with from now on (a new status generation).
  void playAs(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      name_ = name;
    }
    session().statusCacheVar.set(std::make_shared<StatusSlot>(std::nullopt));
  }
  // The page the server gives for a path (a 404 for any other).
  void page(const std::string& path_and_query, testing::FakeReply reply) {
    std::lock_guard lock(mu_);
    pages_[path_and_query] = std::move(reply);
  }
  // "http://127.0.0.1:" + port + path.
  std::string serverUrl(const std::string& path) const { return server_.url(path); }
  // Request targets that reached the server, in order, starting with `prefix`.
  std::vector<std::string> targets(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const testing::FakeRequest& r : server_.requests()) {
      std::string target = originTarget(r.requestLine());
      if (target.rfind(prefix, 0) == 0) out.push_back(target);
    }
    return out;
  }

  std::string console_;
  testing::ScopedEnv no_proxy_;
  testing::ScopedEnv base_dir_;

 private:
  testing::FakeReply reply(const testing::FakeRequest& request) {
    const std::string target = originTarget(request.requestLine());
    std::lock_guard lock(mu_);
    if (target.rfind("/api.php?what=status,inventory&", 0) == 0) {
      std::string name;
      for (char c : name_) {
        if (c == '\0') {
          name += "\\u0000";
          continue;
        }
        if (c == '"' || c == '\\') name += '\\';
        name += c;
      }
      return httpOk("{\"status\":{\"name\":\"" + name +
                    "\",\"pwd\":\"f00d\",\"ascensions\":\"3\",\"daysthisrun\":\"2\","
                    "\"turnsplayed\":\"" + std::to_string(++turns_) + "\"},\"inventory\":{}}");
    }
    if (target.rfind("/actionbar.php", 0) == 0) return httpOk("{}");
    auto it = pages_.find(target);
    if (it != pages_.end()) return it->second;
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }

  mutable std::mutex mu_;
  std::string name_ = "Tester";                        // Guarded by mu_.
  int turns_ = 100;                                     // Guarded by mu_.
  std::map<std::string, testing::FakeReply> pages_;     // Guarded by mu_.
  testing::FakeServer server_;
  state::DatabaseRegistry states_;
  std::shared_ptr<client::ConnChannel> channel_;
};

}  // namespace brassvane::bridge::bridge_testing
