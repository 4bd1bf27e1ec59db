// Answers a broken or hostile game server sends over a kept-open connection:
// endless heads, interim answers and bodies stop at their bound, bare line-feed
// heads are read, disagreeing lengths fail; each failure costs only its own
// request, and the next page comes whole over a new connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/connection_manager.h"
#include "client/response_reader.h"
#include "support/fake_server.h"

namespace brassvane::client {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using namespace std::chrono_literals;

constexpr const char* kNextPage = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnext page";

struct Row {
  std::string name;
  FakeReply hostile;
  // A text the failure holds; empty: the answer is read and has `body`.
  std::string failure;
  std::string body;
};

FakeReply endless(std::string start, std::string repeat) {
  FakeReply r(std::move(start));
  r.repeat = std::move(repeat);
  return r;
}

std::vector<Row> rows() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  return {
      {"endless header lines", endless(ok, "X-Filler: " + std::string(100, 'a') + "\r\n"),
       "answer head larger than 65536 bytes", ""},
      {"one endless header line", endless(ok + "X-Endless: ", std::string(4096, 'a')),
       "answer head larger than 65536 bytes", ""},
      {"endless status line", endless("HTTP/1.1 200 ", std::string(4096, 'a')),
       "answer head larger than 65536 bytes", ""},
      {"endless interim answers", endless("", "HTTP/1.1 100 Continue\r\n\r\n"),
       "interim answers larger than 65536 bytes", ""},
      {"announced body over the bound", FakeReply(ok + "Content-Length: 67108865\r\n\r\n"),
       "Body larger than 67108864 bytes", ""},
      {"endless chunks",
       endless(ok + "Transfer-Encoding: chunked\r\n\r\n",
               "10000\r\n" + std::string(0x10000, 'c') + "\r\n"),
       "Body larger than 67108864 bytes", ""},
      {"endless chunk size line", endless(ok + "Transfer-Encoding: chunked\r\n\r\n1", "0"),
       "line longer than 65536 bytes", ""},
      {"endless body without a length", endless(ok + "\r\n", std::string(0x10000, 'b')),
       "Body larger than 67108864 bytes", ""},
      {"two different lengths",
       FakeReply(ok + "Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello"),
       "Different Content-Length values 5 and 50", ""},
      {"a bare line-feed head", FakeReply("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"), "",
       "hello"},
      {"one length twice", FakeReply(ok + "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello"),
       "", "hello"},
  };
}

class HostileAnswerTest : public ::testing::TestWithParam<Row> {};

ConnRequest makeRequest(const FakeServer& server, const std::string& path) {
  Uri uri = uriFromString(server.url(path));
  auto built = buildRequest("test-agent", std::nullopt, uri, std::nullopt, true);
  return ConnRequest{uri, std::move(built.second), std::make_shared<ReplySlot>(), RefType{}};
}

// The body, or "failed: " and the failure.
std::string outcome(const ConnRequest& request) {
  if (!request.reply->waitFor(60s)) return "no reply";
  try {
    return request.reply->get().body;
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

TEST_P(HostileAnswerTest, FailsOnlyItsOwnRequestAndTheNextPageIsWhole) {
  const Row& row = GetParam();
  FakeServer server({}, [&](const FakeRequest& r) {
    return r.requestLine().find("/hostile") != std::string::npos ? row.hostile
                                                                  : FakeReply(kNextPage);
  });
  std::shared_ptr<ConnChannel> channel = startConnectionManager(server.url());
  ConnRequest hostile = makeRequest(server, "/hostile");
  ConnRequest next = makeRequest(server, "/next");
  // The next request is put the moment the first one's outcome is known, as a
  // page that reacts to a failure does.
  hostile.reply->whenFilled([&] { channel->put(next); });
  channel->put(hostile);
  std::string first = outcome(hostile);
  if (row.failure.empty()) {
    EXPECT_EQ(first, row.body);
  } else {
    EXPECT_NE(first.find("failed: "), std::string::npos) << first;
    EXPECT_NE(first.find(row.failure), std::string::npos) << first;
  }
  EXPECT_EQ(outcome(next), "next page");
  std::vector<FakeRequest> seen = server.waitForRequests(2);
  // A failed answer leaves the connection at an unknown place: it is replaced
  // before the failure is known, so the next request goes only to the new
  // connection and the server sees it once. A good answer keeps the connection.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen.back().requestLine().find("/next"), std::string::npos);
  EXPECT_EQ(seen.back().connection, row.failure.empty() ? 0 : 1);
  channel->stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswerTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                           }
                           return name;
                         });

}  // namespace
}  // namespace brassvane::client
