#include "core/password_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/console.h"

namespace brassvane {
namespace {

TEST(PasswordMaskTest, TextsAndUrls) {
  struct Row {
    std::string text;
    std::string masked;
  } rows[] = {
      {"/login.php?password=abc&x=1", "/login.php?password=...&x=1"},
      {"\"proxy:/a.php?pass%77ord=abc#top\"", "\"proxy:/a.php?pass%77ord=...#top\""},
      {"/b?secretkey=K", "/b?secretkey=..."},
      {"oldpassword=keep&mypassword=keep", "oldpassword=keep&mypassword=keep"},
      {"name=bob\r\npassword=abc\r\n", "name=bob\r\npassword=...\r\n"},
      {"request: /x?a=1 password=abc", "request: /x?a=1 password=..."},
      // ";", "?" and "'" are a query value's own characters.
      {"\"proxy:/a.php?password=ab;cd?ef'gh&x=1\"", "\"proxy:/a.php?password=...&x=1\""},
      {"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nabc\r\n--b--\r\n",
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n...\r\n--b--\r\n"},
      {"--b\nContent-Disposition: form-data; filename=\"password\"\n\nkept\n--b--\n",
       "--b\nContent-Disposition: form-data; filename=\"password\"\n\nkept\n--b--\n"},
      {"the name=\"password\" is only text", "the name=\"password\" is only text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(maskPasswordsInText(row.text), row.masked);
  }
  Uri uri = uriFromString("http://h/login.php?a=1&Password=x&pass%77ord=y&password&&secretkey=z");
  EXPECT_EQ(maskPasswords(uri).toString(),
            "http://h/login.php?a=1&Password=x&pass%77ord=...&password&&secretkey=...");
}

TEST(PasswordMaskTest, FormPairs) {
  // Splitting a multipart body at its first equals sign leaves the part header half in the name
  // and half in the value, so the password field is found only by looking at both together.
  Params multipart = {{"--b\r\nContent-Disposition: form-data; name",
                       "\"password\"\r\n\r\nabc\r\n--b\r\nContent-Disposition: form-data; "
                       "name=\"user\"\r\n\r\nbob\r\n--b--\r\n"}};
  EXPECT_EQ(maskPasswords(multipart)[0].second,
            "\"password\"\r\n\r\n...\r\n--b\r\nContent-Disposition: form-data; "
            "name=\"user\"\r\n\r\nbob\r\n--b--\r\n");
  EXPECT_EQ(maskPasswords(Params{{"password", "abc"}, {"secretkey", "k"}, {"pwd", "p"}}),
            (Params{{"password", "..."}, {"secretkey", "..."}, {"pwd", "p"}}));
  // A decoded name holding "=" that hides a password: the whole value goes.
  EXPECT_EQ(maskPasswords(Params{{"password=x", "abc"}})[0].second, "...");
}

TEST(PasswordMaskTest, ABodyKeptAsItCameIsMaskedAsItsFormRead) {
  struct Case {
    const char* name;
    std::string body;
    std::string kept;  // A part of the body that the log form still shows.
    std::string contentType = "x/y";
  };
  const std::vector<Case> cases = {
      {"multipart with a file part before the password",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nx&y=z\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nS3cret\r\n--b--\r\n",
       "name=\"f\""},
      // A multipart value is not form-encoded: "&" and "=" in it are the
      // password's own characters.
      {"multipart password with form separators",
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nab&S3cret=cd\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"u\"\r\n\r\nbob\r\n--b--\r\n",
       "bob"},
      {"plain text", "user=bob\r\npassword=S3cret\r\n", "bob"},
      // A text/plain value runs to the end of its line.
      {"plain text, the password with blanks and separators",
       "user=bob\r\npassword=S3cret S3cret;S3cret&S3cret\r\nnext=carl\r\n", "carl"},
      {"plain text, the password first", "password=S3cret S3cret&S3cret\r\nuser=bob\r\n",
       "password=..."},
      {"multipart, blanks around the name's \"=\"",
       "--b\r\nContent-Disposition: form-data; name = \"password\"\r\n\r\nS3cret\r\n"
       "--b\r\nContent-Disposition: form-data; name =u\r\n\r\nbob\r\n--b--\r\n",
       "bob", "multipart/form-data; boundary=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptParams masked = maskPasswords(OptParams::raw(RawBody{c.contentType, c.body}));
    ASSERT_TRUE(masked);
    EXPECT_FALSE(masked.rawBody);
    std::string shown;
    for (const auto& [name, value] : *masked) shown += name + "=" + value + "&";
    EXPECT_EQ(shown.find("S3cret"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.kept), std::string::npos) << shown;
  }
}

TEST(PasswordMaskTest, ConsoleLinesAreMasked) {
  const std::string line = "response: https://h/login.php?password=S3cret&x=1 secretkey=K3y";
  ::testing::internal::CaptureStdout();
  consoleLine(line);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  consoleErrorLine(line);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const std::string& text : {out, err}) {
    EXPECT_EQ(text, "response: https://h/login.php?password=...&x=1 secretkey=...\n");
  }
}

}  // namespace
}  // namespace brassvane
