// The session table with real connection managers to a fake game server:
// sessions unused for a while and the least recently used one of a full table
// are closed (their managers and threads end), a request still running keeps
// its own session, and a closed session comes back as a new one.
#include "server/session_table.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/connection_manager.h"
#include "client/response_reader.h"
#include "support/fake_server.h"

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

}  // namespace
}  // namespace brassvane::server
