// The worker that makes an answer starts writing it, and the connection thread
// writes the rest and closes: the answers stay byte for byte what they were, a
// browser that reads nothing holds up no one, a browser that went away is
// reported once, and shutdown lets a partly written answer finish.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/browser_http.h"
#include "client/connection_manager.h"
#include "core/errors.h"
#include "server/answer_slot.h"
#include "server/proxy_server.h"
#include "server/response.h"
#include "server_harness.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/working_directory.h"

namespace brassvane::server {
namespace {

using testing::CapturedStdout;
using testing::framedAnswer;
using testing::getRequest;
using testing::InProcessServer;
using testing::plainAnswer;
using testing::RawClient;
using testing::roundTrip;

// Larger than what the kernel buffers on both ends of a loopback connection
// take, so that a browser that reads nothing leaves most of it unwritten.
const std::string kBigBody = [] {
  std::string body(24 * 1024 * 1024, 'x');
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  return body;
}();

const std::string kHtmlHeaders =
    "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";

using testing::Gate;

std::shared_ptr<client::ConnChannel> standInChannel() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<client::ConnChannel>(owner, reinterpret_cast<client::ConnChannel*>(owner.get()));
}

ServerParts answeringParts(Gate& gate) {
  ServerParts parts;
  parts.requestHandler = [&gate](const Uri& uri, const OptParams&, const RefType&) {
    if (uri.path == "/held.php") {
      gate.arrive();
      gate.wait();
    }
    if (uri.path == "/fail.php") throw InternalError("no page");
    if (uri.path == "/big.php") {
      return makeOkResponse(kBigBody, {{"Content-Type", "text/html"}, {"X-Page", "big"}});
    }
    return makeHtmlResponse("page " + uri.path, {{"Set-Cookie", "a=b"}});
  };
  parts.chatHandler = [](const Uri& uri, const OptParams&, const RefType&) {
    return makeOkResponse("chat " + uri.path, {{"Content-Type", "text/plain"}});
  };
  parts.updateDataFiles = [] {};
  parts.launchBrowser = [](int) {};
  parts.startConnectionManager = [](const std::string&) { return standInChannel(); };
  parts.makeDatabases = [] {
    DatabaseRegistries r;
    r.withLogDatabaseFile = [](const std::string&, DbAction) {};
    r.withStateDatabaseFile = [](const std::string&, DbAction) {};
    r.drainAndStop = [](std::chrono::milliseconds) {};
    return r;
  };
  return parts;
}

// Bytes that have reached the client's socket and wait there to be read.
int bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A client socket whose close resets the connection instead of ending it.
void resetOnClose(int fd) {
  linger abort_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

std::vector<std::string> proxyErrors(CapturedStdout& out) {
  std::vector<std::string> errors;
  for (const std::string& line : out.lines()) {
    if (line.rfind("proxyError", 0) == 0) errors.push_back(line);
  }
  return errors;
}

// Waits until the server has written part of its answer to the client.
void waitForBytes(const RawClient& client) {
  ASSERT_TRUE(testing::eventually([&] { return bytesWaiting(client.fd()) > 0; }));
}

TEST(AnswerHandOverTest, EveryKindOfAnswerIsFramedAsBefore) {
  Gate gate;
  InProcessServer server(answeringParts(gate));
  struct Row {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"page", getRequest("/p.php"), framedAnswer(200, "Set-Cookie: a=b\r\n" + kHtmlHeaders,
                                                  "page /p.php")},
      {"page larger than the socket takes", getRequest("/big.php"),
       framedAnswer(200, "Content-Type: text/html\r\nX-Page: big\r\n", kBigBody)},
      {"failed page", getRequest("/fail.php"),
       plainAnswer(500, "Error:\n\nInternalError \"no page\"")},
      {"chat", getRequest("/newchatmessages.php"),
       framedAnswer(200, "Content-Type: text/plain\r\n", "chat /newchatmessages.php")},
      {"own page", getRequest("/brassvane-test"), plainAnswer(200, "Brassvane is alive.")},
      {"refused", "GET /p.php HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n",
       plainAnswer(403, "Error: Brassvane serves only this computer's browser, at localhost, "
                        "127.0.0.1 or [::1].")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string got = roundTrip(server.port(), row.request);
    EXPECT_EQ(got.size(), row.answer.size());
    EXPECT_TRUE(got == row.answer) << got.substr(0, 300);
  }
}

TEST(AnswerHandOverTest, BrowserThatReadsNothingHoldsUpNoOtherPage) {
  Gate gate;
  InProcessServer server(answeringParts(gate));
  RawClient stalled(server.port());
  ASSERT_TRUE(stalled.connected());
  stalled.send(getRequest("/big.php"));
  waitForBytes(stalled);
  // The worker has written what the socket took and gone on.
  for (const char* path : {"/one.php", "/two.php"}) {
    EXPECT_EQ(roundTrip(server.port(), getRequest(path)),
              framedAnswer(200, "Set-Cookie: a=b\r\n" + kHtmlHeaders, std::string("page ") + path));
  }
  std::string big = stalled.readAll();
  EXPECT_TRUE(big == framedAnswer(200, "Content-Type: text/html\r\nX-Page: big\r\n", kBigBody))
      << big.size() << " bytes";
}

TEST(AnswerHandOverTest, BrowserGoneBeforeItsAnswerIsReportedOnceAndTheNextPageIsServed) {
  for (const char* path : {"/held.php", "/big.php"}) {
    SCOPED_TRACE(path);
    Gate gate;
    CapturedStdout out;
    {
      InProcessServer server(answeringParts(gate));
      RawClient gone(server.port());
      gone.send(getRequest(path));
      if (std::string(path) == "/held.php") {
        gate.waitArrived();  // The worker is making the answer.
        resetOnClose(gone.fd());
        gone.close();
        gate.open();
      } else {
        waitForBytes(gone);  // Part of the answer is out, the rest is being written.
        resetOnClose(gone.fd());
        gone.close();
      }
      EXPECT_EQ(roundTrip(server.port(), getRequest("/next.php")),
                framedAnswer(200, "Set-Cookie: a=b\r\n" + kHtmlHeaders, "page /next.php"));
      EXPECT_EQ(server.shutDown(), plainAnswer(200, "Closing."));
      EXPECT_EQ(server.join(), nullptr);
    }
    std::vector<std::string> errors = proxyErrors(out);
    ASSERT_EQ(errors.size(), 1u) << out.text();
    EXPECT_EQ(errors[0].rfind("proxyError IO: send: ", 0), 0u) << errors[0];
  }
}

TEST(AnswerHandOverTest, ShutdownLetsAPartlyWrittenAnswerFinish) {
  Gate gate;
  InProcessServer server(answeringParts(gate));
  RawClient slow(server.port());
  slow.send(getRequest("/big.php"));
  waitForBytes(slow);
  EXPECT_EQ(server.shutDown(), plainAnswer(200, "Closing."));
  std::string big = slow.readAll();
  EXPECT_TRUE(big == framedAnswer(200, "Content-Type: text/html\r\nX-Page: big\r\n", kBigBody))
      << big.size() << " bytes";
  EXPECT_EQ(server.join(), nullptr);
}

// The slot sends what the socket takes at once and tells the waiting thread
// exactly how much that was, or the failure that stopped it, and what is left:
// within the body, or within a head longer than the socket takes.
TEST(AnswerHandOverTest, SlotReportsExactlyWhatWentOut) {
  const std::vector<std::pair<std::string, Response>> answers = {
      {"long body", makeOkResponse(std::string(1 << 20, 'y'), {})},
      {"long head", makeOkResponse("body", {{"X-Long", std::string(1 << 20, 'h')}})},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client::Fd ours(pair[0]);
    client::Fd theirs(pair[1]);
    int small = 4096;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    AnswerSlot slot(ours.get());
    ASSERT_TRUE(slot.answer(answer));
    EXPECT_FALSE(slot.fail(std::make_exception_ptr(InternalError("late"))));
    AnswerSlot::Sent sent = slot.wait();
    const std::string framed = client::framedResponseHead(answer) + answer.body;
    EXPECT_EQ(sent.head + sent.body, framed);
    EXPECT_EQ(sent.error, 0);
    EXPECT_GT(sent.sent, 0u);
    EXPECT_LT(sent.sent, sent.size());  // It never waited for room.
    EXPECT_EQ(std::string(sent.headLeft()) + std::string(sent.bodyLeft()),
              framed.substr(sent.sent));
    std::string arrived(sent.sent + 1, '\0');
    ssize_t n = ::recv(theirs.get(), arrived.data(), arrived.size(), MSG_DONTWAIT);
    size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    while (n > 0 && total < arrived.size()) {
      n = ::recv(theirs.get(), arrived.data() + total, arrived.size() - total, MSG_DONTWAIT);
      if (n > 0) total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, sent.sent);
    EXPECT_EQ(arrived.substr(0, total), framed.substr(0, total));
  }

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  client::Fd ours(pair[0]);
  client::Fd theirs(pair[1]);
  const Response answer = makeOkResponse(std::string(1 << 20, 'y'), {});
  // A peer that is gone: the failure is handed over, nothing counted as sent.
  AnswerSlot to_closed(theirs.get());
  ours.reset();
  ASSERT_TRUE(to_closed.answer(answer));
  AnswerSlot::Sent failed = to_closed.wait();
  EXPECT_EQ(failed.error, EPIPE);
  EXPECT_EQ(failed.sent, 0u);
}

}  // namespace
}  // namespace brassvane::server
