// The game API and the page-fetch family over the real session request and
// connection manager, against the fake game server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/connection_manager.h"
#include "client/game_api.h"
#include "client/page_fetch.h"
#include "client/player_lookup.h"
#include "client/session_request.h"
#include "core/errors.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeReply;
using brassvane::testing::FakeRequest;
using brassvane::testing::FakeServer;
using brassvane::testing::ScopedEnv;

// The returned string converts to a FakeReply. The length is computed from the body, so the client
// can tell where one answer ends and the next begins on the shared connection.
FakeReply ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Picks the answer by searching the request line for a path, with 404 for anything else. The
// status reply mixes plain and quoted numbers on purpose: both forms have to read, and 2.5 days
// has to round to 2.
FakeReply gameServer(const FakeRequest& request) {
  const std::string line = request.requestLine();
  if (line.find("/api.php?what=status,inventory&") != std::string::npos) {
    return ok(R"({"status":{"name":"Orvel","turnsplayed":"321","ascensions":6,"daysthisrun":2.5,"pwd":"f00d"},)"
              R"("inventory":{"25":3,"1":"7"}})");
  }
  if (line.find("/api.php?what=item&") != std::string::npos) {
    // Skips the four characters of "&id=" and cuts at the space before the protocol version, so
    // "&id=11 HTTP/1.1" yields "11". This relies on id being the last parameter.
    std::string id = line.substr(line.find("&id=") + 4);
    id = id.substr(0, id.find(' '));
    return ok(R"({"id":")" + id + R"("})");
  }
  if (line.find("/charpane.php") != std::string::npos) {
    return "HTTP/1.1 302 Found\r\nLocation: /login.php\r\nContent-Length: 0\r\n\r\n";
  }
  if (line.find("/login.php") != std::string::npos) return ok("<html>log in</html>");
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

TEST(GameApiOverConnection, QueriesTravelPipelinedOnTheSessionConnection) {
  // Keeps a proxy set in the surrounding environment from coming between the client and the fake
  // server.
  ScopedEnv no_proxy("BRASSVANE_USE_PROXY_SERVER", nullptr);
  FakeServer server(FakeServer::Options{}, gameServer);
  std::shared_ptr<ConnChannel> channel = startConnectionManager(server.url("/"));

  RefType ref;
  ref.globalStuff = std::make_shared<GlobalRefStuff>();
  ref.logStuff.mainLogChannel = ref.logStuff.requestLogChannel = std::make_shared<LogChannel>();
  // A plain status getter: every read asks the server.
  ref.processingStuff = ProcessingRefStuff{
      nullptr, nullptr, httpreq, [](const RefType& r, const std::string& label) {
        // The read is deferred, so `r` and `label` are captured by copy; the references passed in
        // may be gone by the time it runs.
        return StatusRead([r, label] { return StatusPair(getStatus(r), label); });
      }};
  ref.otherStuff = OtherRefStuff{
      ConnectionType{"sess=abc", "test-agent", uriFromString(server.url("/")), channel},
      std::make_shared<SessionDataType>()};

  ApiInfo info = getApiInfo(ref);
  EXPECT_EQ(info.name(), "Orvel");
  EXPECT_EQ(info.turnsPlayed().text(), "321");
  // One more than the 6 in the reply: the API number is raised by one.
  EXPECT_EQ(info.ascension().text(), "7");
  EXPECT_EQ(info.daysThisRun().text(), "2");
  EXPECT_EQ(info.pwd(), "f00d");

  // Both item queries are queued before either answer is taken.
  auto first = getItemInfoObjAsync(WholeNumber(11), ref);
  auto second = getItemInfoObjAsync(WholeNumber(12), ref);
  // Taken in the opposite order to the queueing, to show that an answer belongs to its own query
  // and not to whichever caller asks first.
  EXPECT_EQ(writeJsonValue(second()), R"({"id":"12"})");
  EXPECT_EQ(writeJsonValue(first()), R"({"id":"11"})");

  // A lost login: the relative redirect ends at the login page.
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(getCharpaneText(ref), NotLoggedInException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  channel->stop();
  std::vector<FakeRequest> requests = server.requests();
  // One status read serves the five fields checked above; the two item queries, the character pane
  // and the login page it redirects to make up the rest.
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::string> paths = {"/api.php?what=status,inventory&", "&id=11", "&id=12",
                                          "/charpane.php", "/login.php"};
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(requests[i].requestLine().find(paths[i]), std::string::npos)
        << requests[i].requestLine();
    EXPECT_EQ(requests[i].requestLine().rfind("GET http://127.0.0.1:", 0), 0u);
    // Index 0 is the first accepted connection, so this holds only if the redirect and both item
    // queries reused it.
    EXPECT_EQ(requests[i].connection, 0);
    bool has_cookie = false;
    for (const std::string& header : requests[i].headerLines()) {
      has_cookie = has_cookie || header == "Cookie: sess=abc";
    }
    EXPECT_TRUE(has_cookie);
  }
}

}  // namespace
}  // namespace brassvane::client
