// The connection manager against a scripted server: pipelining and order, the
// 80-request limit, "Connection: close", servers that close, refused opens, the
// 60-second rule, write failures, timeouts, stopping, puts to a server that
// reads nothing, continuations that use the channel or let go of it on its own
// threads, and no leaked threads or descriptors.
#include "client/connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "client/one_shot.h"
#include "client/response_reader.h"
#include "core/errors.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/pipeline_server.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace brassvane::client {
namespace {

using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// An upper bound for waits that should end much sooner. It must stay above the 10-second idle
// timeout one test sets, or that test would give up before the manager does.
constexpr auto kDeadline = 30s;

// Answers every request with its path, "@" and the connection it came on.
ScriptedReply echo(const ScriptedRequest& r) {
  return {ScriptedServer::response(200, r.path + "@" + std::to_string(r.connection))};
}

// The same, except that "/slow" is answered only after two minutes, far
// longer than any test waits for it.
ScriptedReply echoHoldingSlow(const ScriptedRequest& r) {
  ScriptedReply reply = echo(r);
  if (r.path == "/slow") reply.delay = 120s;
  return reply;
}

// The request is the second half of what buildRequest returns. The reply slot is shared by
// pointer, so the test can keep its ConnRequest and read there the answer to the copy or reference
// it passed to put.
ConnRequest makeRequest(const ScriptedServer& server, const std::string& path) {
  Uri uri = uriFromString(server.url(path));
  auto built = buildRequest("test-agent", std::nullopt, uri, std::nullopt, true);
  return ConnRequest{uri, std::move(built.second), std::make_shared<ReplySlot>(), RefType{}};
}

// The body of the reply, or "failed: " and the failure.
std::string outcome(const ConnRequest& request) {
  // Without a limit on the wait, a reply that never comes would hang the whole run; here it shows
  // up as the text "no reply" in a failed comparison.
  if (!request.reply->waitFor(kDeadline)) return "no reply";
  try {
    return request.reply->get().body;
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

// A clock that moves only when told to.
struct TestClock {
  TimePoint base = Clock::now();
  std::atomic<long long> offset_us{0};
  TimePoint now() const { return base + std::chrono::microseconds(offset_us.load()); }
  void advance(std::chrono::microseconds d) { offset_us += d.count(); }
};

// Keeps the order of the given list, so comparing the result with a list of paths checks both
// which requests a connection carried and their order.
std::vector<std::string> pathsOn(const std::vector<ScriptedRequest>& requests, int connection) {
  std::vector<std::string> paths;
  for (const auto& r : requests) {
    if (r.connection == connection) paths.push_back(r.path);
  }
  return paths;
}

// Every case runs over a plain and over a TLS connection.
enum class Transport { kPlain, kTls };

class ConnectionManagerTest : public ::testing::TestWithParam<Transport> {
 protected:
  // The scripted server's certificate, signed by a CA the client trusts.
  SSL_CTX* tls() const {
    // A null context makes the scripted server speak plain TCP.
    return GetParam() == Transport::kTls ? testing::trustedLocalhostContext() : nullptr;
  }
};

// Polls until `holds` is true or the deadline passes.
template <typename Condition>
bool eventually(Condition holds) {
  return testing::eventually(holds, kDeadline);
}

// Watches the writes on the manager's connections: which thread flushed each
// request on which connection, and whether two threads were ever writing on one
// connection at once. A write of at least `holdFrom` bytes (in one piece), or
// every write while `holdAll` is set, waits at the gate until it is opened or
// the stream is shut down, as a write on a full socket would; a write that
// must not wait takes nothing then.
struct WriteGate {
  // One gate serves the connections of one manager; their vectors are indexed by the order of
  // opening. The gate must outlive the connections that refer to it, so tests declare it before
  // the channel.
  std::mutex mu;
  std::condition_variable cv;
  // The largest size_t means that no write is held for its size until a test lowers the bound.
  size_t holdFrom = SIZE_MAX;    // Guarded by mu.
  bool holdAll = false;          // Guarded by mu.
  bool open = false;             // Guarded by mu.
  int held = 0;                  // Guarded by mu. Writes waiting at the gate.
  std::thread::id heldBy;        // Guarded by mu. The thread of the last held write.
  bool overlapped = false;       // Guarded by mu. Two writers on one connection.
  std::vector<std::vector<std::thread::id>> flushers;  // Guarded by mu. Per connection.
  std::vector<int> sockets;      // Guarded by mu. Per connection.

  // The gate stays open afterwards: held writes go on and later ones pass without waiting.
  void setOpen() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int heldNow() {
    std::lock_guard lock(mu);
    return held;
  }
  // Gives -1 for a connection not opened yet.
  int socketOf(size_t connection) {
    std::lock_guard lock(mu);
    return connection < sockets.size() ? sockets[connection] : -1;
  }
  std::vector<std::thread::id> flushersOf(size_t connection) {
    std::lock_guard lock(mu);
    return connection < flushers.size() ? flushers[connection] : std::vector<std::thread::id>{};
  }
};

class GatedConn final : public DuplexConn {
 public:
  GatedConn(std::unique_ptr<DuplexConn> inner, WriteGate& gate, size_t index)
      : inner_(std::move(inner)), gate_(gate), index_(index) {}

  std::string connGet(long long count) override { return inner_->connGet(count); }
  std::string connGetLine() override { return inner_->connGetLine(); }
  std::string connGetLineAtMost(size_t max_bytes) override {
    return inner_->connGetLineAtMost(max_bytes);
  }
  void connPut(std::string_view text) override {
    Writing w(*this, text.size(), false);
    inner_->connPut(text);
  }
  void connFlush() override {
    Writing w(*this, 0, true);
    inner_->connFlush();
  }
  size_t connTryWrite(std::string_view bytes) override {
    Writing w(*this, bytes.size(), true, false);
    if (w.held()) return 0;
    return inner_->connTryWrite(bytes);
  }
  std::string connGetContents() override { return inner_->connGetContents(); }
  std::string connGetContentsAtMost(size_t max_bytes) override {
    return inner_->connGetContentsAtMost(max_bytes);
  }
  void shutdown() override {
    {
      std::lock_guard lock(gate_.mu);
      shut_ = true;
      gate_.cv.notify_all();
    }
    inner_->shutdown();
  }
  void close() override { inner_->close(); }
  int socket() const override { return inner_->socket(); }
  void awaitAnswersPromptly() override { inner_->awaitAnswersPromptly(); }

 private:
  // One write call: counted while it runs, held at the gate when it should be.
  class Writing {
   public:
    Writing(GatedConn& conn, size_t bytes, bool flush, bool may_wait = true) : conn_(conn) {
      WriteGate& g = conn_.gate_;
      std::unique_lock lock(g.mu);
      if (conn_.writers_++ > 0) g.overlapped = true;
      if (flush) {
        if (g.flushers.size() <= conn_.index_) g.flushers.resize(conn_.index_ + 1);
        g.flushers[conn_.index_].push_back(std::this_thread::get_id());
      }
      if (!may_wait) {
        held_ = !g.open && (g.holdAll || bytes >= g.holdFrom);
      } else if (g.holdAll || bytes >= g.holdFrom) {
        ++g.held;
        g.heldBy = std::this_thread::get_id();
        g.cv.notify_all();
        g.cv.wait(lock, [&] { return g.open || conn_.shut_; });
        --g.held;
      }
      if (conn_.shut_) {
        --conn_.writers_;
        throw IoError("send: stream shut down");
      }
    }
    ~Writing() {
      std::lock_guard lock(conn_.gate_.mu);
      --conn_.writers_;
    }
    // A write that must not wait found the gate shut.
    bool held() const { return held_; }

   private:
    GatedConn& conn_;
    bool held_ = false;
  };

  std::unique_ptr<DuplexConn> inner_;
  WriteGate& gate_;
  const size_t index_;
  int writers_ = 0;    // Guarded by gate_.mu.
  bool shut_ = false;  // Guarded by gate_.mu.
};

// Options whose connections are watched by the gate.
ConnectionManagerOptions gatedOptions(WriteGate& gate) {
  ConnectionManagerOptions options;
  // The counter is behind a shared_ptr so that copies of the open function, which ends up inside
  // the manager's options, go on numbering from the same value.
  auto opened = std::make_shared<std::atomic<size_t>>(0);
  options.open = [&gate, opened](const std::string& address, const Timeouts& timeouts) {
    // Opening comes first: when it throws, neither a socket nor an index is recorded, and the two
    // stay in step. The test's mutex is also not held during the connect.
    auto inner = openServerConnection(address, timeouts);
    {
      std::lock_guard lock(gate.mu);
      gate.sockets.push_back(inner->socket());
    }
    return std::make_unique<GatedConn>(std::move(inner), gate, (*opened)++);
  };
  return options;
}

TEST_P(ConnectionManagerTest, PipelinedRequestsFromSeveralThreadsGetTheirOwnAnswersInOrder) {
  std::atomic<int> served{0};
  // Each answer carries the path and a running number over all connections, so a body tells both
  // whose answer it is and when it was served.
  ScriptedServer server([&](const ScriptedRequest& r) {
    return ScriptedReply{ScriptedServer::response(200, r.path + "#" + std::to_string(served++))};
  }, 0, tls());
  auto channel = startConnectionManager(server.url());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;  // 200 in all: more than two connections' worth.
  std::vector<std::vector<ConnRequest>> requests(kThreads);
  {
    // The jthreads are joined at the end of this block, so the request lists are complete before
    // they are read. Each thread fills only its own list and needs no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          requests[t].push_back(
              makeRequest(server, "/t" + std::to_string(t) + "/" + std::to_string(i)));
          channel->put(requests[t].back());
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    int last_served = -1;
    for (int i = 0; i < kPerThread; ++i) {
      SCOPED_TRACE("thread " + std::to_string(t) + " request " + std::to_string(i));
      std::string body = outcome(requests[t][i]);
      std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
      // An answer given to the wrong request shows here, as its path differs; the number after "#"
      // is then used for the order.
      ASSERT_EQ(body.substr(0, body.find('#')), path);
      int number = std::stoi(body.substr(body.find('#') + 1));
      EXPECT_GT(number, last_served);  // A thread's requests were served in its order.
      last_served = number;
    }
  }
  EXPECT_EQ(server.requests().size(), size_t{kThreads * kPerThread});  // Nothing sent twice.
  // At 80 requests to a connection, 200 need at least three: 80, 80 and 40.
  EXPECT_GE(server.connectionsAccepted(), 3);
}

TEST_P(ConnectionManagerTest, ManyThreadsPuttingAtOnceEachGetTheirOwnAnswerInTheirOrder) {
  ScriptedServer server(echo, 0, tls());
  WriteGate gate;
  auto channel = startConnectionManager(server.url(), gatedOptions(gate));
  // Waits for the first connection, so the threads below compete for one that is already there
  // instead of queuing up behind its opening.
  ASSERT_TRUE(eventually([&] { return channel->connectionsOpened() == 1; }));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 30;  // 240 in all: three connections' worth.
  std::vector<std::vector<ConnRequest>> requests(kThreads);
  // Requests are built ahead of time, so that the threads do nothing but put and really collide.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      requests[t].push_back(makeRequest(server, "/t" + std::to_string(t) + "/" + std::to_string(i)));
    }
  }
  {
    // Releases the eight threads together, once the last of them has arrived.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (ConnRequest& r : requests[t]) channel->put(r);
      });
    }
  }
  // Where the server saw each request: connection, then place on it.
  std::map<std::string, std::pair<int, int>> seen;
  for (const ScriptedRequest& r : server.waitForRequests(kThreads * kPerThread)) {
    // emplace refuses a path already present, which would mean that a request reached the server
    // twice.
    EXPECT_TRUE(seen.emplace(r.path, std::pair{r.connection, r.index}).second)
        << r.path << " sent twice";
  }
  for (int t = 0; t < kThreads; ++t) {
    std::pair<int, int> previous{-1, -1};
    for (int i = 0; i < kPerThread; ++i) {
      std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
      SCOPED_TRACE(path);
      ASSERT_EQ(seen.count(path), 1u);
      std::pair<int, int> where = seen[path];
      EXPECT_EQ(outcome(requests[t][i]), path + "@" + std::to_string(where.first));
      // Pairs compare by connection first and then by place, so (0, 79) comes before (1, 0). A
      // thread's requests may move on to a later connection but never back.
      EXPECT_LT(previous, where);  // On the wire in the order this thread put them.
      previous = where;
    }
  }
  // The manager is still alive here, and its threads could touch the gate, so the flag is read
  // under the lock.
  std::lock_guard lock(gate.mu);
  EXPECT_FALSE(gate.overlapped);
}

TEST_P(ConnectionManagerTest, APutWhileTheSenderWritesALargeRequestFollowsIt) {
  ScriptedServer server([](const ScriptedRequest& r) {
    return ScriptedReply{ScriptedServer::response(
        200, r.path + ":" + std::to_string(r.body.size()) + "@" + std::to_string(r.connection))};
  }, 0, tls());
  WriteGate gate;
  // The bound lies below the 300 KiB of the large request's data and far above the small requests,
  // so only the large one is held.
  gate.holdFrom = 256 * 1024;
  auto channel = startConnectionManager(server.url(), gatedOptions(gate));
  ASSERT_TRUE(eventually([&] { return channel->connectionsOpened() == 1; }));
  Uri uri = uriFromString(server.url("/large"));
  auto built = buildRequest("test-agent", std::nullopt, uri,
                            OptParams{Params{{"data", std::string(300 * 1024, 'x')}}}, true);
  ConnRequest large{uri, std::move(built.second), std::make_shared<ReplySlot>(), RefType{}};
  // Measured on the built request, as encoding the parameters may add to the 300 KiB of data. The
  // server reports the size it received, which shows that the held body arrived whole.
  const size_t large_body = large.request.body.size();
  ConnRequest before = makeRequest(server, "/before");
  ConnRequest small = makeRequest(server, "/small");
  ConnRequest after = makeRequest(server, "/after");
  channel->put(before);
  channel->put(large);
  ASSERT_TRUE(eventually([&] { return gate.heldNow() == 1; }));  // The sender is writing it.
  // The gate is opened by this same thread further down, so a put that waited for the large write
  // would never return.
  channel->put(small);  // Returns at once; written after the large one.
  EXPECT_FALSE(small.reply->ready());
  gate.setOpen();
  channel->put(after);
  EXPECT_EQ(outcome(before), "/before:0@0");
  EXPECT_EQ(outcome(large), "/large:" + std::to_string(large_body) + "@0");
  EXPECT_EQ(outcome(small), "/small:0@0");
  EXPECT_EQ(outcome(after), "/after:0@0");
  // /small was put while the connection was busy and /after once the gate was open; neither may
  // overtake what was put before it.
  EXPECT_EQ(pathsOn(server.requests(), 0),
            (std::vector<std::string>{"/before", "/large", "/small", "/after"}));
  std::lock_guard lock(gate.mu);
  EXPECT_FALSE(gate.overlapped);
}

// Both cases compare which thread flushed: an open connection with room is written to by the
// thread that calls put, while a request that must move to a new connection is written by another
// thread.
TEST_P(ConnectionManagerTest, WritesInTheCallersThreadKeepTheEightiethAndBrokenWriteRules) {
  enum class Case { kEightieth, kBrokenWrite };
  for (Case c : {Case::kEightieth, Case::kBrokenWrite}) {
    SCOPED_TRACE(c == Case::kEightieth ? "80th" : "broken write");
    ScriptedServer server(echo, 0, tls());
    WriteGate gate;
    auto channel = startConnectionManager(server.url(), gatedOptions(gate));
    ASSERT_TRUE(eventually([&] { return channel->connectionsOpened() == 1; }));
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<ConnRequest> requests;
    std::vector<std::string> expected;
    size_t caller_writes = 0;  // Written, or tried, in this thread on connection 0.
    // Numbers the paths from 1 and stores the whole expected body, such as "/81@1" for the 81st
    // request. The ending "failed" is only a mark, checked later by the "failed: " prefix.
    auto putNext = [&](const std::string& answer) {
      requests.push_back(makeRequest(server, "/" + std::to_string(requests.size() + 1)));
      expected.push_back(requests.back().uri.path + answer);
      channel->put(requests.back());
    };
    if (c == Case::kEightieth) {
      // With no answers given, the requests pile up on connection 0 and the 81st meets the limit
      // there. The answers are released once 80 have arrived.
      server.setAnswerBudget(0);
      for (int i = 1; i <= 81; ++i) putNext(i <= 80 ? "@0" : "@1");
      server.waitForRequests(80);
      server.setAnswerBudget(std::nullopt);
      caller_writes = 80;
    } else {
      putNext("@0");
      // Waiting for the first answer makes sure that its request has left before the sending side
      // of the socket is shut.
      ASSERT_EQ(outcome(requests[0]), "/1@0");
      ::shutdown(gate.socketOf(0), SHUT_WR);  // Every later write on it fails.
      putNext("failed");                      // Its write fails in this thread.
      putNext("@1");                          // Not tried on the broken connection.
      caller_writes = 2;
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i + 1);
      std::string got = outcome(requests[i]);
      if (expected[i].ends_with("failed")) {
        EXPECT_EQ(got.rfind("failed: ", 0), 0u) << got;
      } else {
        EXPECT_EQ(got, expected[i]);
      }
    }
    // One flush for each request, in the caller's thread. In the broken case the second entry is
    // the attempt that failed, and the third request has none here.
    EXPECT_EQ(gate.flushersOf(0), std::vector<std::thread::id>(caller_writes, caller));
    std::vector<std::thread::id> on_second = gate.flushersOf(1);
    ASSERT_EQ(on_second.size(), 1u);
    EXPECT_NE(on_second[0], caller);  // Moved there by the sender.
    EXPECT_EQ(pathsOn(server.requests(), 1), std::vector<std::string>{requests.back().uri.path});
  }
}

TEST_P(ConnectionManagerTest, EightyFirstRequestWaitsAndGoesFirstOnTheNewConnection) {
  ScriptedServer server(echo, 0, tls());
  // Holding the answers back fixes the situation: 80 requests are written and unanswered, while
  // /81 and /82 have to wait.
  server.setAnswerBudget(0);
  auto channel = startConnectionManager(server.url());
  std::vector<ConnRequest> requests;
  for (int i = 1; i <= 82; ++i) {
    requests.push_back(makeRequest(server, "/" + std::to_string(i)));
    channel->put(requests.back());
  }
  // Waits for 80 and not 82, since the last two cannot reach the server before the answers are let
  // go.
  server.waitForRequests(80);
  server.setAnswerBudget(std::nullopt);
  // Put while /81 and /82 may still be waiting. It must line up behind them, so the new connection
  // sees /81, /82, /83.
  requests.push_back(makeRequest(server, "/83"));
  channel->put(requests.back());
  for (int i = 1; i <= 83; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome(requests[i - 1]), "/" + std::to_string(i) + (i <= 80 ? "@0" : "@1"));
  }
  auto received = server.requests();
  EXPECT_EQ(pathsOn(received, 0).size(), 80u);
  EXPECT_EQ(pathsOn(received, 1), (std::vector<std::string>{"/81", "/82", "/83"}));
}

TEST_P(ConnectionManagerTest, ConnectionCloseReconnectsAndResendsTheWaitingRequestsInOrder) {
  struct Row {
    const char* header;
    bool reconnects;
  };
  const Row rows[] = {
      {"Connection: close", true},
      {"connection: close", true},  // The name in any case.
      {"Connection: Close", false},  // The value exactly.
      {"Connection: keep-alive", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    ScriptedServer server([&](const ScriptedRequest& r) {
      std::vector<std::string> headers;
      // Limited to connection 0, so the requests sent again on connection 1 are not cut off by a
      // second "close".
      if (r.connection == 0 && r.path == "/2") headers.push_back(row.header);
      return ScriptedReply{
          ScriptedServer::response(200, r.path + "@" + std::to_string(r.connection), headers)};
    }, 0, tls());
    server.setAnswerBudget(0);
    auto channel = startConnectionManager(server.url());
    std::vector<ConnRequest> requests;
    for (int i = 1; i <= 4; ++i) {
      requests.push_back(makeRequest(server, "/" + std::to_string(i)));
      channel->put(requests.back());
    }
    server.waitForRequests(4);  // All four are written before any answer.
    server.setAnswerBudget(std::nullopt);
    // The close comes with the answer to /2. /3 and /4 were already written to connection 0, so
    // they can only be answered by "@1" if they are sent a second time.
    const char* later = row.reconnects ? "@1" : "@0";
    EXPECT_EQ(outcome(requests[0]), "/1@0");
    EXPECT_EQ(outcome(requests[1]), "/2@0");
    EXPECT_EQ(outcome(requests[2]), std::string("/3") + later);
    EXPECT_EQ(outcome(requests[3]), std::string("/4") + later);
    auto received = server.requests();
    std::vector<std::string> resent;
    // When the header does not end the connection, nothing may appear on a second one, and the
    // expected list stays empty.
    if (row.reconnects) resent = {"/3", "/4"};
    EXPECT_EQ(pathsOn(received, 1), resent);
    EXPECT_EQ(channel->connectionsOpened(), row.reconnects ? 2 : 1);
  }
}

TEST_P(ConnectionManagerTest, AnAnswerReadToTheEndOfTheStreamEndsItsConnection) {
  ScriptedServer server([](const ScriptedRequest& r) {
    std::string where = r.path + "@" + std::to_string(r.connection);
    // This answer has neither a length nor chunks, so its body is finished only by the end of the
    // stream. Connection 1 would get a normal answer for the same path.
    if (r.path == "/unsized" && r.connection == 0) {
      return ScriptedReply{"HTTP/1.1 200 OK\r\n\r\n" + where, std::chrono::milliseconds(0), true};
    }
    return echo(r);
  }, 0, tls());
  // Both requests are on the wire before the first answer, so /next is already written to the
  // connection that is about to end.
  server.setAnswerBudget(0);
  auto channel = startConnectionManager(server.url());
  std::vector<ConnRequest> requests = {makeRequest(server, "/unsized"), makeRequest(server, "/next")};
  for (auto& r : requests) channel->put(r);
  server.waitForRequests(2);
  server.setAnswerBudget(std::nullopt);
  if (GetParam() == Transport::kTls) {
    // A TLS answer is never read to the end of the stream: it fails.
    EXPECT_EQ(outcome(requests[0]),
              "failed: user error (SslConn:connGetContents should not be called)");
  } else {
    EXPECT_EQ(outcome(requests[0]), "/unsized@0");
  }
  EXPECT_EQ(outcome(requests[1]), "/next@1");  // Sent again, not failed on the ended stream.
}

// The server's closing gives no notice, so the request next in line fails, and those behind it
// move to a new connection.
TEST_P(ConnectionManagerTest, ServerClosingAfterSomeAnswersCostsOnlyTheNextRequest) {
  struct Row {
    int close_after;
    int requests;
  };
  // The number of requests is 2 * close_after + 1. For {2, 5}, /1 and /2 are answered on
  // connection 0, /3 fails, and /4 and /5 go to connection 1, which thereby stays within its own
  // two answers.
  for (const Row& row : {Row{1, 3}, Row{2, 5}, Row{3, 7}}) {
    SCOPED_TRACE("close after " + std::to_string(row.close_after));
    ScriptedServer server(echo, row.close_after, tls());
    auto channel = startConnectionManager(server.url());
    std::vector<ConnRequest> requests;
    for (int i = 1; i <= row.requests; ++i) {
      requests.push_back(makeRequest(server, "/" + std::to_string(i)));
      channel->put(requests.back());
    }
    for (int i = 1; i <= row.requests; ++i) {
      SCOPED_TRACE(i);
      std::string got = outcome(requests[i - 1]);
      if (i <= row.close_after) {
        EXPECT_EQ(got, "/" + std::to_string(i) + "@0");
      } else if (i == row.close_after + 1) {
        EXPECT_EQ(got.rfind("failed: ", 0), 0u) << got;
      } else {
        EXPECT_EQ(got, "/" + std::to_string(i) + "@1");
      }
    }
  }
}

TEST_P(ConnectionManagerTest, AConnectionThatCannotBeOpenedFailsItsRequestsAndTheNextOneTriesAgain) {
  // Three ways to need a connection while the server refuses: the very first one, the replacement
  // of an idle one, and the one after "Connection: close" with requests still to be sent again.
  enum class Case { kFirst, kAgedOut, kAfterReconnect };
  for (Case c : {Case::kFirst, Case::kAgedOut, Case::kAfterReconnect}) {
    SCOPED_TRACE(static_cast<int>(c));
    ScriptedServer server([](const ScriptedRequest& r) {
      std::vector<std::string> headers;
      if (r.path == "/closing") headers.push_back("Connection: close");
      return ScriptedReply{
          ScriptedServer::response(200, r.path + "@" + std::to_string(r.connection), headers)};
    }, 0, tls());
    TestClock clock;
    ConnectionManagerOptions options;
    options.clock = [&] { return clock.now(); };
    // Must come before the manager starts, because it opens its first connection without waiting
    // for a request.
    if (c == Case::kFirst) server.refuseConnections(true);
    auto channel = startConnectionManager(server.url(), options);
    std::vector<ConnRequest> doomed = {makeRequest(server, "/a"), makeRequest(server, "/b")};
    switch (c) {
      case Case::kFirst:
        channel->put(doomed[0]);
        channel->put(doomed[1]);
        break;
      case Case::kAgedOut: {
        ConnRequest first = makeRequest(server, "/first");
        channel->put(first);
        EXPECT_EQ(outcome(first), "/first@0");
        server.refuseConnections(true);
        // Passes the 60-second rule, so the connection that answered /first is not used again and
        // a new one has to be opened.
        clock.advance(61s);
        channel->put(doomed[0]);
        channel->put(doomed[1]);
        break;
      }
      case Case::kAfterReconnect: {
        server.setAnswerBudget(0);
        ConnRequest closing = makeRequest(server, "/closing");
        channel->put(closing);
        channel->put(doomed[0]);
        channel->put(doomed[1]);
        // All three are written to connection 0 first. Refusing then comes before the answers are
        // released; in the other order the manager could reconnect while the server still accepts.
        server.waitForRequests(3);
        server.refuseConnections(true);
        server.setAnswerBudget(std::nullopt);
        EXPECT_EQ(outcome(closing), "/closing@0");
        break;
      }
    }
    for (const ConnRequest& r : doomed) {
      std::string got = outcome(r);
      // Looks for the word only, as the text around it may differ between the three ways.
      EXPECT_NE(got.find("refused"), std::string::npos) << got;
    }
    server.refuseConnections(false);
    ConnRequest later = makeRequest(server, "/later");
    channel->put(later);
    // The path alone is compared: the connection's number depends on how many were accepted
    // earlier in the case.
    std::string got = outcome(later);
    EXPECT_EQ(got.substr(0, got.find('@')), "/later");
  }
}

TEST_P(ConnectionManagerTest, SixtySecondRuleKeepsAtExactlySixtyAndReconnectsAMomentLater) {
  struct Row {
    std::chrono::microseconds idle;
    int connection;
  };
  // The pair lies on both sides of the bound: an idle time of exactly 60 s keeps connection 0, and
  // a single microsecond more moves the request to connection 1.
  for (const Row& row : {Row{60s, 0}, Row{60s + 1us, 1}}) {
    SCOPED_TRACE(row.idle.count());
    ScriptedServer server(echo, 0, tls());
    TestClock clock;
    ConnectionManagerOptions options;
    options.clock = [&] { return clock.now(); };
    auto channel = startConnectionManager(server.url(), options);
    ConnRequest first = makeRequest(server, "/first");
    channel->put(first);
    // The answer must be in before the clock moves, because the idle time runs from it.
    ASSERT_EQ(outcome(first), "/first@0");
    clock.advance(row.idle);  // Counted from the kept answer.
    ConnRequest second = makeRequest(server, "/second");
    channel->put(second);
    EXPECT_EQ(outcome(second), "/second@" + std::to_string(row.connection));
    if (row.connection == 1) server.waitForPeerClose(0);  // It owed nothing: closed.
    EXPECT_EQ(server.connectionsAccepted(), row.connection + 1);
  }
}

TEST_P(ConnectionManagerTest, ReplacedConnectionDeliversWhatItOwesThenCloses) {
  ScriptedServer server(echo, 0, tls());
  TestClock clock;
  ConnectionManagerOptions options;
  options.clock = [&] { return clock.now(); };
  auto channel = startConnectionManager(server.url(), options);
  // The answer to /owed is held back, so connection 0 still has something to deliver when it grows
  // too old for new requests.
  server.setAnswerBudget(0);
  ConnRequest owed = makeRequest(server, "/owed");
  channel->put(owed);
  server.waitForRequests(1);
  clock.advance(61s);
  std::vector<ConnRequest> fresh = {makeRequest(server, "/fresh1"), makeRequest(server, "/fresh2")};
  for (auto& r : fresh) channel->put(r);
  // The third arrival proves that the fresh requests did not wait for the old connection's answer.
  server.waitForRequests(3);
  server.setAnswerBudget(std::nullopt);
  EXPECT_EQ(outcome(owed), "/owed@0");
  EXPECT_EQ(outcome(fresh[0]), "/fresh1@1");
  EXPECT_EQ(outcome(fresh[1]), "/fresh2@1");
  // Having delivered /owed, the replaced connection has no further use and must be closed, not
  // kept beside the new one.
  server.waitForPeerClose(0);
  // The old reader's bookkeeping did not touch the new connection: it stays.
  ConnRequest after = makeRequest(server, "/after");
  // Shows that the end of the old connection did not make the manager give up the current one; a
  // third connection would be seen in the count below.
  channel->put(after);
  EXPECT_EQ(outcome(after), "/after@1");
  EXPECT_EQ(server.connectionsAccepted(), 2);
  EXPECT_FALSE(server.peerClosed(1));
}

TEST_P(ConnectionManagerTest, WriteFailureOnTheFifthAfterTheUnansweredThirdAndFourth) {
  ScriptedServer server(echo, 0, tls());
  // Two answers are allowed, so /3 and /4 stay unanswered on the connection when the fifth write
  // fails.
  server.setAnswerBudget(2);
  std::mutex mu;
  std::vector<int> sockets;
  ConnectionManagerOptions options;
  // Keeps the real connection and just notes its socket, so the test can break it from outside.
  // The lock is needed as the function may be called in a thread of the manager.
  options.open = [&](const std::string& address, const Timeouts& timeouts) {
    auto stream = openServerConnection(address, timeouts);
    std::lock_guard lock(mu);
    sockets.push_back(stream->socket());
    return stream;
  };
  auto channel = startConnectionManager(server.url(), options);
  std::vector<ConnRequest> requests;
  for (int i = 1; i <= 6; ++i) requests.push_back(makeRequest(server, "/" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) channel->put(requests[i]);
  EXPECT_EQ(outcome(requests[0]), "/1@0");
  EXPECT_EQ(outcome(requests[1]), "/2@0");
  // /3 and /4 must have reached the server before its incoming side is cut. SHUT_WR ends only the
  // sending direction, so their answers can still be read afterwards.
  server.waitForRequests(4);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sockets.size(), 1u);
    ::shutdown(sockets[0], SHUT_WR);  // Every later write on it fails.
  }
  channel->put(requests[4]);
  channel->put(requests[5]);
  EXPECT_FALSE(requests[4].reply->ready());  // Not before the answers owed ahead of it.
  server.setAnswerBudget(std::nullopt);
  // The failed write must not cost the requests written before it: their answers are still read
  // from the old connection.
  EXPECT_EQ(outcome(requests[2]), "/3@0");
  EXPECT_EQ(outcome(requests[3]), "/4@0");
  std::string fifth = outcome(requests[4]);
  EXPECT_EQ(fifth.rfind("failed: ", 0), 0u) << fifth;
  EXPECT_EQ(outcome(requests[5]), "/6@1");
  // Only /6 was sent on the new connection: the request whose write failed is reported to its
  // caller and not sent again.
  EXPECT_EQ(pathsOn(server.requests(), 1), std::vector<std::string>{"/6"});
}

TEST_P(ConnectionManagerTest, AnAnswerThatNeverComesTimesOutAndTheNextRequestMoves) {
  ScriptedServer server(echoHoldingSlow, 0, tls());
  ConnectionManagerOptions options;
  options.timeouts.idle = 10s;  // Long enough for /next on a loaded machine.
  auto channel = startConnectionManager(server.url(), options);
  ConnRequest slow = makeRequest(server, "/slow");
  ConnRequest next = makeRequest(server, "/next");
  channel->put(slow);
  channel->put(next);
  std::string got = outcome(slow);
  EXPECT_NE(got.find("timed out"), std::string::npos) << got;
  EXPECT_EQ(outcome(next), "/next@1");
}

TEST_P(ConnectionManagerTest, StopFailsEveryWaitingRequestAndJoinsItsThreads) {
  ScriptedServer server(echo, 0, tls());
  // Counted when the server is running and the manager is not, so the difference later on is what
  // the manager has started.
  int threads_before = testing::countThreads();
  auto channel = startConnectionManager(server.url());
  server.setAnswerBudget(0);
  std::vector<ConnRequest> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(makeRequest(server, "/" + std::to_string(i)));
    channel->put(requests.back());
  }
  server.waitForRequests(3);
  channel->stop();
  for (const ConnRequest& r : requests) {
    // Checked without waiting: by the time stop returns, the replies must already be filled in.
    ASSERT_TRUE(r.reply->ready());
    EXPECT_EQ(outcome(r).rfind("failed: ", 0), 0u);
  }
  // A put after stop must not hang or crash; its slot is filled with the error that names the
  // stop.
  ConnRequest late = makeRequest(server, "/late");
  channel->put(late);
  EXPECT_EQ(outcome(late), "failed: user error (connection manager stopped)");
  server.setAnswerBudget(std::nullopt);  // Lets the server's own threads finish too.
  EXPECT_TRUE(eventually([&] { return testing::countThreads() == threads_before; }))
      << testing::countThreads() << " threads, " << threads_before << " before";
}

// The shutdown's cut: an answer still awaited fails at once, a request put
// during the cut fails without reaching the server, whether it would have
// needed a new connection or found one open and idle; once the cut ends the
// channel works again.
TEST_P(ConnectionManagerTest, TheShutdownsCutFailsWhatWaitsAndSendsNothingMore) {
  ScriptedServer server(echoHoldingSlow, 0, tls());
  auto channel = startConnectionManager(server.url());
  auto put = [&](const std::string& path) {
    ConnRequest request = makeRequest(server, path);
    channel->put(request);
    return request;
  };
  EXPECT_EQ(outcome(put("/first")), "/first@0");
  ConnRequest slow = put("/slow");
  server.waitForRequests(2);
  const std::string cut = "failed: Brassvane is shutting down.";
  cutOutgoingConnections();
  // Without the cut the answer would be awaited for 120 s.
  EXPECT_EQ(outcome(slow), cut);
  EXPECT_EQ(outcome(put("/reconnect")), cut);
  allowOutgoingConnections();
  EXPECT_EQ(outcome(put("/second")), "/second@1");
  cutOutgoingConnections();
  EXPECT_EQ(outcome(put("/on-the-idle-connection")), cut);
  allowOutgoingConnections();
  EXPECT_EQ(outcome(put("/after")), "/after@2");
  std::vector<std::string> paths;
  for (const ScriptedRequest& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/slow", "/second", "/after"}));
  EXPECT_EQ(server.connectionsAccepted(), 3);
}

TEST_P(ConnectionManagerTest, AWriteTheSocketDoesNotTakeGoesOnInTheSenderAndStopFailsIt) {
  ScriptedServer server(echo, 0, tls());
  WriteGate gate;
  auto channel = startConnectionManager(server.url(), gatedOptions(gate));
  ASSERT_TRUE(eventually([&] { return channel->connectionsOpened() == 1; }));
  {
    std::lock_guard lock(gate.mu);
    gate.holdAll = true;
  }
  ConnRequest held = makeRequest(server, "/held");
  ConnRequest behind = makeRequest(server, "/behind");
  // The socket takes nothing: put returns, and the sender writes the request,
  // then the one behind it.
  channel->put(held);
  channel->put(behind);
  ASSERT_TRUE(eventually([&] { return gate.heldNow() == 1; }));
  {
    std::lock_guard lock(gate.mu);
    EXPECT_NE(gate.heldBy, std::this_thread::get_id());
  }
  // Shuts the stream: the held write fails, and so does what waits behind it.
  channel->stop();
  EXPECT_EQ(outcome(held), "failed: user error (connection manager stopped)");
  EXPECT_EQ(outcome(behind), "failed: user error (connection manager stopped)");
  EXPECT_TRUE(server.requests().empty());
  ConnRequest late = makeRequest(server, "/late");
  channel->put(late);
  EXPECT_EQ(outcome(late), "failed: user error (connection manager stopped)");
  std::lock_guard lock(gate.mu);
  EXPECT_FALSE(gate.overlapped);
}

TEST_P(ConnectionManagerTest, NoThreadOrDescriptorOutlivesItsConnection) {
  ScriptedServer server([](const ScriptedRequest& r) {
    return ScriptedReply{ScriptedServer::response(200, r.path, {"Connection: close"})};
  }, 0, tls());
  // With every answer saying "close", no connection is left open between two
  // requests: the manager then runs its sender thread and nothing else.
  const int threads = testing::countThreads() + 1;
  // Taken with the server already running, so its listening socket belongs to the baseline.
  const int descriptors = testing::countDescriptors();
  auto channel = startConnectionManager(server.url());
  auto roundTrip = [&](int i) {
    ConnRequest r = makeRequest(server, "/" + std::to_string(i));
    channel->put(r);
    return outcome(r);
  };
  // Polls, since a connection's thread and socket may go away a little after its answer was
  // delivered. Both counts must be right at the same moment.
  auto settled = [&] {
    return eventually([&] {
      return testing::countThreads() == threads && testing::countDescriptors() == descriptors;
    });
  };
  // One round first shows that the baseline is reached after a single connection; if it is not,
  // the thousand rounds would tell nothing.
  ASSERT_EQ(roundTrip(0), "/0");
  ASSERT_TRUE(settled()) << testing::countThreads() << " threads, "
                         << testing::countDescriptors() << " descriptors";
  constexpr int kReplacements = 1000;
  for (int i = 1; i <= kReplacements; ++i) ASSERT_EQ(roundTrip(i), "/" + std::to_string(i));
  // One connection for the first round and one for each later round, 1001 in all. It proves that
  // the connections really were replaced, without which the counts below would show little.
  EXPECT_EQ(channel->connectionsOpened(), 1 + kReplacements);
  EXPECT_TRUE(settled()) << testing::countThreads() << " threads (" << threads << " expected), "
                         << testing::countDescriptors() << " descriptors (" << descriptors
                         << " expected)";
}

// A server that accepts one connection (and completes its TLS handshake), then
// reads nothing until told to: what the client writes fills the socket
// buffers, which are kept small. Once reading, it answers every request with
// its path and the size of its body, and hands both to the test.
class StalledServer {
 public:
  explicit StalledServer(SSL_CTX* tls) : tls_(tls), listener_(newTcpSocket()) {
    int small = 4096;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw IoError(systemErrorText("stalled server", errno));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~StalledServer() { reading_.open(); }

  std::string url(const std::string& path) const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  void startReading() { reading_.open(); }
  // The next request read: its path, ":" and the size of its body.
  std::string next() { return received_.popFor(kDeadline).value_or("nothing read"); }

 private:
  void serve() {
    try {
      waitReadable(listener_.get(), kDeadline, "accept");
      Fd socket(::accept(listener_.get(), nullptr, nullptr));
      std::unique_ptr<DuplexConn> conn;
      if (tls_) {
        conn = testing::acceptTlsSession(socket, tls_, kDeadline);
      } else {
        conn = std::make_unique<PlainConn>(std::move(socket));
      }
      reading_.wait();
      for (;;) {
        std::string line = conn->connGetLine();
        const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        size_t length = 0;
        while ((line = conn->connGetLine()) != "\r\n") {
          if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        }
        const std::string body = conn->connGet(static_cast<long long>(length));
        const std::string seen = uriFromString(path).path + ":" + std::to_string(body.size());
        received_.push(seen);
        conn->connPut(ScriptedServer::response(200, seen));
        conn->connFlush();
      }
    } catch (const std::exception&) {
      // The client has gone: the test is over.
    }
  }

  SSL_CTX* tls_;
  Fd listener_;
  int port_ = 0;
  testing::Gate reading_;
  BlockingQueue<std::string> received_;
  std::jthread thread_;  // Last: it uses everything above.
};

// Requests small enough to be written in the putting thread, many more of them
// than the socket buffers hold while the server reads nothing: every put
// returns without waiting for room, and once the server reads, every request
// arrives whole and in order on the one connection, and gets its own answer.
TEST_P(ConnectionManagerTest, PutsNeverWaitForRoomToWriteAndKeepTheirOrderOnTheWire) {
  StalledServer server(tls());
  ConnectionManagerOptions options;
  options.open = [](const std::string& address, const Timeouts& timeouts) {
    auto stream = openServerConnection(address, timeouts);
    int small = 4096;
    ::setsockopt(stream->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return stream;
  };
  auto channel = startConnectionManager(server.url("/"), options);
  ASSERT_TRUE(eventually([&] { return channel->connectionsOpened() == 1; }));
  std::vector<ConnRequest> requests;
  for (int i = 0; i < kRequestsPerConnection; ++i) {
    Uri uri = uriFromString(server.url("/" + std::to_string(i)));
    auto built = buildRequest("test-agent", std::nullopt, uri,
                              OptParams{Params{{"data", std::string(12 * 1024, 'a' + i % 26)}}},
                              true);
    requests.push_back(
        ConnRequest{uri, std::move(built.second), std::make_shared<ReplySlot>(), RefType{}});
  }
  std::promise<void> all_put;
  std::jthread putter([&] {
    for (const ConnRequest& r : requests) channel->put(r);
    all_put.set_value();
  });
  const bool returned = all_put.get_future().wait_for(kDeadline) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a put waited for the server to read";
  EXPECT_FALSE(requests.back().reply->ready());
  server.startReading();
  for (const ConnRequest& r : requests) {
    SCOPED_TRACE(r.uri.path);
    const std::string seen = r.uri.path + ":" + std::to_string(r.request.body.size());
    EXPECT_EQ(server.next(), seen);
    EXPECT_EQ(outcome(r), seen);
  }
}

// The last owner of a channel lets go of it on one of the channel's own
// threads, as at a shutdown once the sessions are let go and only a request
// still holds its channel: nothing joins itself, and the shutdown's last step
// leaves no thread of the channel running.
TEST_P(ConnectionManagerTest, TheLastOwnerLettingGoOnAThreadOfTheChannelEndsItElsewhere) {
  enum class Where { kReaderDelivering, kSenderFailing, kRequestThread };
  const std::pair<Where, const char*> rows[] = {
      {Where::kReaderDelivering, "reader delivering an answer"},
      {Where::kSenderFailing, "sender failing a request it cannot send"},
      {Where::kRequestThread, "request thread ending its function"},
  };
  for (const auto& [where, name] : rows) {
    SCOPED_TRACE(name);
    ScriptedServer server(echo, 0, tls());
    server.setAnswerBudget(0);
    const int threads_before = testing::countThreads();
    testing::Gate go;        // Opened once the test has let go of the channel.
    testing::Gate released;  // The last owner has let go.
    ConnectionManagerOptions options;
    if (where == Where::kSenderFailing) {
      options.open = [&go](const std::string&, const Timeouts&) -> std::unique_ptr<DuplexConn> {
        go.wait();
        throw IoError("connect: Connection refused");
      };
    }
    auto channel = startConnectionManager(server.url(), options);
    std::weak_ptr<ConnChannel> watched = channel;
    ConnRequest request = makeRequest(server, "/last");
    if (where == Where::kRequestThread) {
      ASSERT_TRUE(channel->requestThreads().start(
          "bv-test", [keep = channel, &go, &released]() mutable {
            go.wait();
            keep.reset();
            released.arrive();
          }));
    } else {
      request.reply->whenFilled([keep = channel, &released]() mutable {
        keep.reset();
        released.arrive();
      });
      channel->put(request);
      if (where == Where::kReaderDelivering) server.waitForRequests(1);
    }
    channel.reset();
    EXPECT_FALSE(watched.expired());
    go.open();
    server.setAnswerBudget(std::nullopt);
    released.waitArrived();
    EXPECT_TRUE(watched.expired());
    finishReleasedChannels();
    if (where != Where::kRequestThread) {
      EXPECT_TRUE(request.reply->ready());
    }
    EXPECT_TRUE(eventually([&] { return testing::countThreads() == threads_before; }))
        << testing::countThreads() << " threads, " << threads_before << " before";
  }
}

// A reply's continuation runs with the manager's lock let go: one that puts
// the next request on the same channel when its own request fails gets that
// request failed too, instead of waiting for a lock its own thread holds.
TEST_P(ConnectionManagerTest, AContinuationOfAFailedRequestMayPutTheNextOne) {
  enum class Where { kNoConnection, kStopped };
  const std::pair<Where, const char*> rows[] = {
      {Where::kNoConnection, "no connection can be made"},
      {Where::kStopped, "the manager has stopped"},
  };
  for (const auto& [where, name] : rows) {
    SCOPED_TRACE(name);
    ScriptedServer server(echo, 0, tls());
    if (where == Where::kNoConnection) server.refuseConnections(true);
    auto channel = startConnectionManager(server.url());
    if (where == Where::kStopped) channel->stop();
    ConnRequest first = makeRequest(server, "/first");
    ConnRequest next = makeRequest(server, "/next");
    first.reply->whenFilled([&] { channel->put(next); });
    channel->put(first);
    std::string failed = outcome(first);
    EXPECT_EQ(failed.rfind("failed: ", 0), 0u) << failed;
    EXPECT_EQ(outcome(next), failed);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(ConnectionManagerTlsTest, AnUntrustedCertificateOrAWrongHostFailsEveryWaitingRequest) {
  // Called for its effect on the environment, before the first client connection here is made.
  testing::trustedLocalhostContext();  // SSL_CERT_FILE names the trusted test CA.
  testing::TempDir dir;
  testing::TestPki untrusted;               // Signed by a CA nobody trusts.
  testing::TestPki other_name("game.example");  // Its CA trusted below, the name wrong.
  other_name.writeCaFile(dir.file("other-ca.pem"));
  struct Row {
    // The two rows fail for different reasons: in the first the issuer is unknown, and in the
    // second the issuer is accepted but the certificate is for another host. The exact texts keep
    // one from passing for the other.
    const char* name;
    SSL_CTX* context;
    const char* trusted_ca_file;  // Replaces the trusted CA for this row.
    const char* failure;
  } rows[] = {
      {"untrusted", untrusted.serverContext(), nullptr,
       "TLS handshake with localhost: certificate verify failed: unable to get local issuer "
       "certificate"},
      {"wrong host", other_name.serverContext(), "other-ca.pem",
       "TLS handshake with localhost: certificate verify failed: hostname mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the server and the channel, so it is destroyed after them: the row's CA
    // setting holds as long as the manager may still connect, and then the former value returns
    // for the next row.
    std::optional<testing::ScopedEnv> ca;
    if (row.trusted_ca_file) ca.emplace("SSL_CERT_FILE", dir.file(row.trusted_ca_file).c_str());
    ScriptedServer server(echo, 0, row.context);
    server.setAnswerBudget(0);  // Nothing may be answered before the handshake holds.
    auto channel = startConnectionManager(server.url());
    std::vector<ConnRequest> requests;
    for (int i = 1; i <= 3; ++i) {
      requests.push_back(makeRequest(server, "/" + std::to_string(i)));
      channel->put(requests.back());
    }
    // The one failed handshake, or repeated ones, must reach each of the three waiting requests
    // with the full reason, not just the first.
    for (const ConnRequest& r : requests) EXPECT_EQ(outcome(r), std::string("failed: ") + row.failure);
    EXPECT_TRUE(server.requests().empty());  // Nothing was sent to the impostor.
    // The next request tries again, and fails the same way.
    ConnRequest again = makeRequest(server, "/again");
    // The failure is not remembered as final: a new attempt is made, and the certificate is
    // checked again just as strictly.
    channel->put(again);
    EXPECT_EQ(outcome(again), std::string("failed: ") + row.failure);
    EXPECT_TRUE(server.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ConnectionManagerTest,
                         ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           // Gives the two runs readable names, so a filter can pick the plain or
                           // the TLS one.
                           return info.param == Transport::kTls ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace brassvane::client
