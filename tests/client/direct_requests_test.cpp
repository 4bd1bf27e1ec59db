// One-shot game-server requests: page text without redirects, and the redirect
// chain with its cookie (carried on, scoped to the game server, named but never
// shown on the console).
#include "client/direct_requests.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/pipeline_server.h"

namespace brassvane::client {
namespace {

using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;

// Each entry of `headers` is a whole "Name: value" line. The braces make a reply out of a single
// response string.
ScriptedReply page(int code, const std::string& body, const std::vector<std::string>& headers = {}) {
  return {ScriptedServer::response(code, body, headers)};
}

TEST(DirectRequests, PageTextIgnoresStatusAndRedirects) {
  // The fallback reply echoes the method and the bracketed body, so the returned text alone shows
  // which verb and form encoding reached the server.
  ScriptedServer server([](const ScriptedRequest& r) {
    if (r.path == "/missing") return page(404, "not here");
    if (r.path == "/moved") return page(302, "moved body", {"Location: /elsewhere"});
    return page(200, r.method + " [" + r.body + "]");
  });
  EXPECT_EQ(getUrlText("agent", uriFromString(server.url("/missing"))), "not here");
  // Had the redirect been followed, /elsewhere would have hit the fallback and returned "GET []"
  // instead.
  EXPECT_EQ(getUrlText("agent", uriFromString(server.url("/moved"))), "moved body");
  EXPECT_EQ(postUrlText("agent", uriFromString(server.url("/post")), {}), "POST []");
  EXPECT_EQ(postUrlText("agent", uriFromString(server.url("/post")), {{"a", "b c"}}),
            "POST [a=b+c]");
  auto sent = server.requests();
  // Also proves that /moved caused no fifth request. It has to be an ASSERT because sent[2] is
  // indexed below.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Cookie"), std::nullopt);
    EXPECT_EQ(r.header("User-Agent"), "agent");
  }
  // sent[2] is the POST with no fields: an empty body still has to announce its length.
  EXPECT_EQ(sent[2].header("Content-Length"), "0");
}

TEST(DirectRequests, RedirectChainCarriesTheNewCookieAndCollectsTheSetCookiePairs) {
  ScriptedServer server([](const ScriptedRequest& r) {
    // "game.php" has no leading slash, so it must be resolved against /login.php to reach
    // /game.php. The second hop uses an absolute path instead.
    if (r.path == "/login.php") {
      return page(302, "", {"Set-Cookie: sid=new; path=/", "Set-Cookie: other=2",
                            "Location: game.php"});
    }
    if (r.path == "/game.php") return page(302, "", {"Location: /main.php"});
    return page(200, "main", {"X-Last: 1"});
  });
  RequestIdentity identity{std::nullopt, "agent", uriFromString(server.url("/"))};
  ::testing::internal::CaptureStdout();
  PageResult result = requestFollowingRedirect(uriFromString("/login.php"),
                                               Params{{"loginname", "me"}}, identity);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.text, "main");
  EXPECT_EQ(result.finalUri.toString(), server.url("/main.php"));
  // The Set-Cookie pairs of the first hop come first, in order and with their attributes. The
  // other headers are those of the last response only: neither Location appears, and 4 is the
  // length of "main".
  EXPECT_EQ(result.headers, (HeaderPairs{{"Set-Cookie", "sid=new; path=/"},
                                         {"Set-Cookie", "other=2"},
                                         {"X-Last", "1"},
                                         {"Content-Length", "4"}}));
  // An exact match, so printing the value "new" or mentioning the second cookie would fail.
  EXPECT_EQ(console, "set-cookie_single: sid\n");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(sent[1].method, "GET");  // The fields go with the first request only.
  EXPECT_EQ(sent[1].path, "/game.php");
  // Only the name=value part of the sid cookie is sent back: "; path=/" is cut off and other=2 is
  // left out.
  EXPECT_EQ(sent[1].header("Cookie"), "sid=new");
  EXPECT_EQ(sent[2].header("Cookie"), "sid=new");  // Kept when no new one comes.
}

TEST(DirectRequests, TheCookieGoesOnlyToTheGameServer) {
  ScriptedServer game([](const ScriptedRequest&) { return page(200, "back home"); });
  // The handler captures `game` by reference for its URL, so `game` must be declared first and
  // outlive this server.
  ScriptedServer foreign([&](const ScriptedRequest&) {
    return page(302, "", {"Location: " + game.url("/home")});
  });
  RequestIdentity identity{"sid=mine", "agent", uriFromString(game.url("/"))};
  PageResult result =
      requestFollowingRedirect(uriFromString(foreign.url("/away")), std::nullopt, identity);
  EXPECT_EQ(result.text, "back home");
  ASSERT_EQ(foreign.requests().size(), 1u);
  // The identity holds a cookie from the start, yet the first hop goes out without it because its
  // target is not under the identity's base URI.
  EXPECT_EQ(foreign.requests()[0].header("Cookie"), std::nullopt);
  ASSERT_EQ(game.requests().size(), 1u);
  EXPECT_EQ(game.requests()[0].header("Cookie"), "sid=mine");  // Carried on, sent at home.
}

TEST(DirectRequests, CookieScope) {
  struct Row {
    const char* target;
    const char* base;
    bool from_tls;
    bool allowed;
  };
  // Host case is ignored and a default port equals no port (80 for http, 443 for https). A
  // different scheme, port or host refuses the cookie, even when http becomes https. With from_tls
  // set, a plain http target is refused although it matches the base.
  const Row rows[] = {
      {"http://game.example/x", "http://game.example/", false, true},
      {"http://GAME.example:80/x", "http://game.example/", false, true},
      {"https://game.example/x", "http://game.example/", false, false},
      {"http://game.example:8080/x", "http://game.example/", false, false},
      {"http://evil.example/x", "http://game.example/", false, false},
      {"http://game.example/x", "http://game.example/", true, false},
      {"https://game.example:443/x", "https://game.example/", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + (row.from_tls ? " from TLS" : ""));
    EXPECT_EQ(cookieAllowedFor(uriFromString(row.target), uriFromString(row.base), row.from_tls),
              row.allowed);
  }
}

TEST(DirectRequests, RedirectFailures) {
  ScriptedServer server([](const ScriptedRequest& r) {
    if (r.path == "/304") return page(304, "");
    if (r.path == "/loop") return page(302, "", {"Location: /loop"});
    if (r.path == "/space") return page(302, "", {"Location: /a b.php"});
    return page(200, r.path);
  });
  RequestIdentity identity{std::nullopt, "agent", uriFromString(server.url("/"))};
  struct Row {
    const char* path;
    // Either the page text or the what() of the exception, so one comparison serves both
    // successful and failing rows.
    std::string outcome;
  };
  const Row rows[] = {
      {"/304", "InternalError \"Error parsing redirect: No location header\""},
      {"/loop", "InternalError \"Too many redirects (more than 20)\""},
      {"/space", "/a+b.php"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // One server handles every row and its request log keeps growing, so the loop row is measured
    // as a difference.
    size_t before = server.requests().size();
    ::testing::internal::CaptureStdout();
    std::string got;
    try {
      got = requestFollowingRedirect(uriFromString(row.path), std::nullopt, identity).text;
    } catch (const std::exception& e) {
      got = e.what();
    }
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, row.outcome);
    if (std::string(row.path) == "/loop") {
      // The first request plus 20 followed redirects make 21; the redirect in the 21st reply
      // raises the error without another request.
      EXPECT_EQ(server.requests().size() - before, 21u);
    }
    if (std::string(row.path) == "/space") {
      // The message shows the location as received. The request then goes on with the space turned
      // into a plus, which the echoed path "/a+b.php" confirms.
      EXPECT_EQ(console, "parse failure, invalid URL received from server: \"/a b.php\"\n");
    }
  }
}

}  // namespace
}  // namespace brassvane::client
