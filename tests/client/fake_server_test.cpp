/*
 * Plays scripted and rule-driven server behaviour against a real client connection and folds what
 * the client sees into one string per table row. A row starts its own server, queues its replies
 * before connecting, then sends the same POST up to `requests` times. The collected bodies are
 * compared first, then the server's own record of connections and requests.
 */
#include <gtest/gtest.h>

#include "client/one_shot.h"
#include "client/response_reader.h"
#include "stream_harness.h"
#include "support/fake_server.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeReply;
using brassvane::testing::FakeServer;
using namespace std::chrono_literals;

// What a client sees of the fake server's rules, over one connection: the body
// of each answer in turn, until the connection fails.
TEST(FakeServerTest, ScriptHandlerAndConnectionRules) {
  // The head promises one body byte, so a scripted answer appends exactly one character; further
  // bytes would be left on the connection for the next read.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
  struct Row {
    std::string name;
    FakeServer::Options options;
    std::vector<FakeReply> script;
    int requests;
    std::string expected;
    int connections;
  };
  FakeServer::Options close_after_two;
  close_after_two.closeAfter = 2;
  FakeServer::Options close_on_accept;
  close_on_accept.closeOnAccept = true;
  FakeReply slow(ok + "s");
  slow.delay = 20ms;
  std::vector<Row> rows = {
      {"script in order", {}, {ok + "a", slow, ok + "b"}, 3,
       "a|s|b|", 1},
      {"close after k answers", close_after_two, {ok + "a", ok + "b", ok + "c"}, 3,
       "a|b|failed|", 1},
      {"hang up", {}, {ok + "a", FakeReply::hangUp()}, 2, "a|failed|",
       1},
      {"close on accept", close_on_accept, {}, 1, "failed|", 1},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server(row.options);
    for (FakeReply& r : row.script) server.answer(r);
    auto conn = openTCPConnection(server.url(), Timeouts{30s, 30s});
    HttpRequest request = buildRequest("ua", std::nullopt, uriFromString(server.url("/p")),
                                       Params{{"k", "v"}}, true)
                              .second;
    std::string outcome;
    for (int i = 0; i < row.requests; ++i) {
      std::string one = testing::describeRaised([&] {
        conn->connPut(requestHeadText(request));
        conn->connPut(request.body);
        conn->connFlush();
        auto result = switchResponse(*conn, readResponseHead(*conn), request);
        return std::get<HttpResponse>(result).body;
      });
      // A closed connection shows as an end of file or a reset, by timing.
      bool failed = one.rfind("raised", 0) == 0;
      outcome += (failed ? "failed" : one) + "|";
      // Nothing more can be read after a failure, so three requests against `closeAfter = 2` give
      // "a|b|failed|" with a single failure entry.
      if (failed) break;
    }
    EXPECT_EQ(outcome, row.expected);
    EXPECT_EQ(server.connectionsAccepted(), row.connections);
    // With `closeOnAccept` the connection ends before a request is taken, so there would be
    // nothing to wait for.
    if (!row.options.closeOnAccept) {
      auto requests = server.waitForRequests(1);
      EXPECT_EQ(requests[0].body, "k=v");
      EXPECT_EQ(requests[0].requestLine(), "POST " + server.url("/p") + " HTTP/1.1");
    }
  }
}

}  // namespace
}  // namespace brassvane::client
