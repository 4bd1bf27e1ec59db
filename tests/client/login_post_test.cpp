/*
 * Covers the two ways of posting a login: a plain one that follows redirects and carries new
 * cookies along, and a TLS one that stops at the first answer. `loginUsesPlainHttp` chooses
 * between them from the form fields, and the tests assert that choice before calling the matching
 * function. Both run against a fake server whose recorded requests are compared with what should
 * have been sent. Captured console output is matched exactly and searched for the secret values
 * used in the forms and cookies.
 */
#include "client/login_post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "stream_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeRequest;
using brassvane::testing::FakeServer;
using brassvane::testing::ScopedEnv;

const char* kUserAgent = "brassvane/test (Linux) Browser/1.0";

// Secrets that must never reach the console: cookie values and form values.
const std::vector<std::string> kSecrets = {"s3cretSess", "2ndS3cret", "0rvelName",
                                           "ch4llengeResp", "hunt3r2", "a1Secret", "b2Secret"};

// Finds just the values listed in `kSecrets`, so a new cookie or form value in a test has to be
// added there to be covered.
void expectNoSecrets(const std::string& console) {
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret << " in: " << console;
  }
}

// Compares the whole line, including case and spacing; a header with further text after the
// expected value doesn't match.
bool hasHeaderLine(const FakeRequest& request, const std::string& line) {
  for (const std::string& l : request.headerLines()) {
    if (l == line) return true;
  }
  return false;
}

// rfind with position 0 tests for a prefix, so "Cookie:" isn't found in the middle of another
// header. The match is case-sensitive.
bool hasHeaderNamed(const FakeRequest& request, const std::string& prefix) {
  for (const std::string& l : request.headerLines()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The first field named exactly "password" decides: empty followed by "secret" is plain, the
// reverse order isn't. A missing field or one spelled "Password" doesn't count as empty.
TEST(LoginRoute, PlainOnlyWhenThePasswordFieldIsThereAndEmpty) {
  struct Row {
    Params fields;
    bool plain;
  };
  const std::vector<Row> rows = {
      {{{"loginname", "x"}, {"password", ""}, {"response", "abc"}}, true},
      {{{"loginname", "x"}, {"password", "secret"}}, false},
      {{{"loginname", "x"}}, false},
      {{}, false},
      {{{"Password", ""}}, false},
      {{{"password", ""}, {"password", "secret"}}, true},
      {{{"password", "secret"}, {"password", ""}}, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loginUsesPlainHttp(rows[i].fields), rows[i].plain);
  }
}

TEST(PostLogin, PlainPostFollowsRedirectsWithTheNewCookie) {
  ScopedEnv no_proxy("BRASSVANE_USE_PROXY_SERVER", nullptr);
  FakeServer server;
  // The Location is relative, so it resolves against /login.php to /game.php. The second answer
  // has a Location too, but with status 200 it must not be followed.
  server.answer(
      "HTTP/1.1 302 Found\r\nSet-Cookie: PHPSESSID=s3cretSess; path=/\r\nLocation: game.php\r\n"
      "X-Extra: 1\r\nContent-Length: 5\r\n\r\nmoved");
  server.answer(
      "HTTP/1.1 200 OK\r\nSet-Cookie: appserver=2ndS3cret\r\nX-Other: 2\r\n"
      "Location: /elsewhere.php\r\nContent-Length: 9\r\n\r\nmain page");
  const Params fields = {{"loginname", "0rvelName"},
                         {"password", ""},
                         {"response", "ch4llengeResp"},
                         {"secure", "1"}};
  ASSERT_TRUE(loginUsesPlainHttp(fields));
  const Uri base = uriFromString(server.url("/"));

  ::testing::internal::CaptureStdout();
  PageResult page =
      postLogin(uriFromString("/login.php?x=1"), fields, RefType{}, kUserAgent, base);
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(page.text, "main page");
  EXPECT_EQ(page.finalUri, uriFromString(server.url("/game.php")));
  // Cookies are gathered from both answers in order of arrival, but Location comes from the last
  // one alone. The redirect's own Location and the X- headers are dropped.
  const HeaderPairs expected = {{"Set-Cookie", "PHPSESSID=s3cretSess; path=/"},
                                {"Set-Cookie", "appserver=2ndS3cret"},
                                {"Location", "/elsewhere.php"}};
  EXPECT_EQ(page.headers, expected);

  std::vector<FakeRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine(), "POST " + server.url("/login.php?x=1") + " HTTP/1.1");
  // Fields keep their given order, and the empty password is still sent as "password=".
  EXPECT_EQ(requests[0].body,
            "loginname=0rvelName&password=&response=ch4llengeResp&secure=1");
  EXPECT_FALSE(hasHeaderNamed(requests[0], "Cookie:"));
  EXPECT_TRUE(hasHeaderLine(requests[0], std::string("User-Agent: ") + kUserAgent));
  // The redirect turns the POST into a GET, so the form values aren't sent a second time.
  EXPECT_EQ(requests[1].requestLine(), "GET " + server.url("/game.php") + " HTTP/1.1");
  // Just the name and value go back to the server; the "path=/" attribute is cut off.
  EXPECT_TRUE(hasHeaderLine(requests[1], "Cookie: PHPSESSID=s3cretSess"));

  // Cookies are logged by name without their values.
  EXPECT_EQ(console,
            "posting login!\nset-cookie_single: PHPSESSID\nset-cookie_single: appserver\n");
  expectNoSecrets(console);
}

TEST(PostLogin, EmptyFieldListIsStillAPost) {
  ScopedEnv no_proxy("BRASSVANE_USE_PROXY_SERVER", nullptr);
  FakeServer server;
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nrefused");
  ::testing::internal::CaptureStdout();
  PageResult page = postLogin(uriFromString("/login.php"), {}, RefType{}, kUserAgent,
                              uriFromString(server.url("/")));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(page.text, "refused");
  // The Content-Length header was received but isn't passed on; with no cookie and no Location the
  // list is empty.
  EXPECT_TRUE(page.headers.empty());
  std::vector<FakeRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine(), "POST " + server.url("/login.php") + " HTTP/1.1");
  EXPECT_EQ(requests[0].body, "");
}

TEST(PostHttpsLogin, PostsOverTlsWithoutFollowingAndKeepsOnlyCookies) {
  // The outgoing proxy never carries the TLS login: point it at nothing.
  ScopedEnv proxy("BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:1");
  FakeServer::Options options;
  options.tls = testing::testServerContext();  // Also trusts the test CA.
  FakeServer server(options);
  server.answer(
      "HTTP/1.1 302 Found\r\nLocation: /game.php\r\nSet-Cookie: a=a1Secret; path=/\r\n"
      "Set-Cookie: b=b2Secret\r\nContent-Length: 5\r\n\r\nmoved");
  const Params fields = {{"loginname", "0rvelName"}, {"password", "hunt3r2"}};
  ASSERT_FALSE(loginUsesPlainHttp(fields));
  // An https base keeps its port, so naming the fake server's port here sends the login to it.
  const Uri base = uriFromString("https://localhost:" + std::to_string(server.port()) + "/");

  ::testing::internal::CaptureStdout();
  PageResult page = postHttpsLogin(uriFromString("/login.php"), fields, RefType{}, kUserAgent, base);
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(page.text, "moved");
  // The 302 is returned as the result, so the final address is still the login page and the text
  // is the redirect's own body.
  EXPECT_EQ(page.finalUri, resolveUri(base, uriFromString("/login.php")));
  // Location is left out here even though the answer had one, unlike in the plain login.
  const HeaderPairs expected = {{"Set-Cookie", "a=a1Secret; path=/"}, {"Set-Cookie", "b=b2Secret"}};
  EXPECT_EQ(page.headers, expected);

  std::vector<FakeRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine().substr(0, 5), "POST ");
  EXPECT_EQ(requests[0].body, "loginname=0rvelName&password=hunt3r2");
  EXPECT_FALSE(hasHeaderNamed(requests[0], "Cookie:"));

  EXPECT_EQ(console, "posting https login!\nresponse: " + page.finalUri.printed() + "\n");
  expectNoSecrets(console);
}

// An http base changes to https and loses its port, because that port belongs to the plain server.
// An https base is kept as written, down to the capitals in its scheme. The test port applies to
// http bases only: with 4433 set, http on 8080 becomes 4433 while https on 8443 stays.
TEST(PostHttpsLogin, GoesToTheGameHostsTlsPort) {
  struct Row {
    const char* base;
    const char* test_port;  // BRASSVANE_TEST_HTTPS_LOGIN_PORT, or nullptr.
    const char* expected;
  };
  const Row rows[] = {
      // The plain server's port is never the TLS one.
      {"http://www.qelmarch.com:8080/", nullptr, "https://www.qelmarch.com/login.php?x=1"},
      {"http://www.qelmarch.com/", nullptr, "https://www.qelmarch.com/login.php?x=1"},
      {"HTTPS://www.qelmarch.com:8443/", nullptr, "HTTPS://www.qelmarch.com:8443/login.php?x=1"},
      {"http://localhost:8080/", "4433", "https://localhost:4433/login.php?x=1"},
      {"https://localhost:8443/", "4433", "https://localhost:8443/login.php?x=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    // Scoped to one row, so a port set for it doesn't carry over to the next.
    ScopedEnv port("BRASSVANE_TEST_HTTPS_LOGIN_PORT", row.test_port);
    EXPECT_EQ(httpsLoginUri(uriFromString("/login.php?x=1"), uriFromString(row.base)).toString(),
              row.expected);
  }
  // Text that isn't wholly a number is refused with a UserError and not cut down to 44.
  ScopedEnv bad("BRASSVANE_TEST_HTTPS_LOGIN_PORT", "44x");
  EXPECT_THROW(httpsLoginUri(uriFromString("/login.php"), uriFromString("http://h/")), UserError);
}

}  // namespace
}  // namespace brassvane::client
