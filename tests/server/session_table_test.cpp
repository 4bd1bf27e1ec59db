// The session table with real connection managers to a fake game server:
// sessions unused for a while and the least recently used one of a full table
// are closed (their managers and threads end), a request still running keeps
// its own session, a script still running on a closed session ties nothing
// to it, and a closed session comes back as a new one.
#include "server/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "bridge/lua_instance.h"
#include "bridge/script_call.h"
#include "client/connection_manager.h"
#include "client/response_reader.h"
#include "core/log_file.h"
#include "server/browser_request.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/gate.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::server {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct World {
  testing::FakeServer game{{}, [](const testing::FakeRequest&) {
                             return testing::FakeReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                           }};
  std::atomic<int> started{0};
  Steady::time_point base = Steady::now();
  std::atomic<long long> offset_ms{0};
  SessionTable table;

  explicit World(size_t max_sessions)
      : table(
            [this](const std::string& address) {
              ++started;
              return client::startConnectionManager(address);
            },
            SessionLimits{15min, max_sessions, [this] { return base + std::chrono::milliseconds(offset_ms.load()); }}) {}

  void advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
  ServerSessionType session(const std::string& id) {
    return table.getServerSession(id, game.url(), nullptr);
  }
};

struct Watched {
  std::weak_ptr<client::ConnChannel> page, chat;
  std::weak_ptr<SessionDataType> data;
  bool closed() const { return page.expired() && chat.expired() && data.expired(); }
};

Watched watch(const ServerSessionType& s) { return {s.pageConnection, s.chatConnection, s.sessionData}; }

// The body of a page asked for over the channel.
std::string fetch(client::ConnChannel& channel, const std::string& url) {
  Uri uri = uriFromString(url);
  auto built = client::buildRequest("agent", std::nullopt, uri, std::nullopt, true);
  client::ConnRequest request{uri, std::move(built.second), std::make_shared<client::ReplySlot>(),
                              RefType{}};
  channel.put(request);
  if (!request.reply->waitFor(30s)) return "no reply";
  return request.reply->get().body;
}

TEST(SessionTable, TheLeastRecentlyUsedSessionOfAFullTableIsClosed) {
  World w(2);
  Watched a = watch(w.session("a"));
  w.advance(1s);
  Watched b = watch(w.session("b"));
  w.advance(1s);
  w.session("a");  // Now b is the least recently used.
  w.advance(1s);
  ServerSessionType c = w.session("c");
  EXPECT_TRUE(b.closed());
  EXPECT_FALSE(a.closed());
  EXPECT_EQ(w.table.size(), 2u);
  EXPECT_EQ(w.started.load(), 6);

  // A request that still holds its session keeps it working past its closing.
  ServerSessionType held = w.session("b");  // Made anew.
  EXPECT_EQ(w.started.load(), 8);
  Watched b2 = watch(held);
  w.advance(1s);
  w.session("a");
  w.advance(1s);
  w.session("d");  // Closes b again while `held` is in use.
  EXPECT_FALSE(b2.closed());
  EXPECT_EQ(fetch(*held.pageConnection, w.game.url("/page.php")), "ok");
  held = {};
  EXPECT_TRUE(b2.closed());
  c = {};
}

TEST(SessionTable, IdleSessionsAreClosedAndComeBackAsNew) {
  World w(16);
  ServerSessionType first = w.session("a");
  Watched a = watch(first);
  EXPECT_EQ(fetch(*first.pageConnection, w.game.url("/page.php")), "ok");
  first = {};
  w.advance(10min);
  Watched b = watch(w.session("b"));
  w.advance(5min + 1ms);  // a unused for just over 15 minutes, b for 5.
  w.table.closeIdle();
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(b.closed());
  EXPECT_EQ(w.table.size(), 1u);

  ServerSessionType again = w.session("a");
  EXPECT_EQ(w.started.load(), 6);  // Two new managers, as for any new session.
  EXPECT_TRUE(a.data.expired());  // Fresh session data: nothing carried over.
  EXPECT_NE(again.sessionData.get(), nullptr);
  EXPECT_EQ(fetch(*again.pageConnection, w.game.url("/page.php")), "ok");
}

// The session is closed while the main chunk of a script on it waits in a host
// function: the run then sets up and would store its instance in the session's
// cache, whose host functions hold the session. Once the run ends, nothing of
// the session is left: its data, both connection managers and their threads.
TEST(SessionTable, ASessionClosedWhileAScriptRunsEndsWithTheRun) {
  testing::TempDir dir;
  testing::ScopedWorkingDirectory cd(dir.path());
  std::filesystem::create_directory("scripts");
  std::ofstream("scripts/gate.lua")
      << "local page = submit_page('GET', '/page.php')\n"
         "return function() return page end\n";
  World w(16);
  testing::Gate gate;

  std::optional<RefType> ref;
  Watched watched;
  {
    ServerSessionType session = w.session("a");
    watched = watch(session);
    auto global = std::make_shared<GlobalRefStuff>();
    global->luaLog = std::make_shared<LogFile>("lua-log.txt");
    global->timingLog = std::make_shared<LogFile>("timing-log.txt");
    ContextParts parts{std::make_shared<LogChannel>(), std::make_shared<LogChannel>(),
                       std::make_shared<LockableCell<std::vector<std::string>>>(), global};
    ref = makeRequestContext(parts, session, false, "PHPSESSID=a", "agent",
                             uriFromString(w.game.url()));
  }
  ref->stateLoaded = true;  // A level whose instances the session caches.
  ProcessingRefStuff processing;
  processing.processPage = [&](const RefType& r, const Uri& uri,
                               const OptParams&) -> ProcessedPageWait {
    gate.arrive();
    gate.wait();
    // Still working: the session's own connection fetches the page.
    std::string body = fetch(*refConnection(r).connectionHandle, w.game.url(uri.path));
    return [body, uri] { return ProcessedPage{false, body, uri}; };
  };
  ref->processingStuff = processing;

  std::string result;
  std::jthread run([&] {
    auto outcome = bridge::run_lua_code("automate", "scripts/gate.lua", *ref, {}, "");
    ref.reset();
    if (auto* values = std::get_if<bridge::ScriptValues>(&outcome)) {
      result = values->size() == 1 && (*values)[0] ? *(*values)[0] : "bad shape";
    } else {
      result = "error: " + std::get<bridge::ScriptError>(outcome).message;
    }
  });
  gate.waitArrived();
  w.advance(16min);
  w.table.closeIdle();
  EXPECT_EQ(w.table.size(), 0u);
  EXPECT_FALSE(watched.closed());  // The run still uses it.
  gate.open();
  run.join();
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(testing::eventually([&] { return watched.closed(); }));
  EXPECT_EQ(bridge::LuaInstance::liveCount(), 0);
}

}  // namespace
}  // namespace brassvane::server
