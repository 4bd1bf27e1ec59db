/*
 * Checks which values in text, URLs and form pairs are replaced by three dots and which have to
 * come through unchanged. The tables cover names written with percent escapes, multipart bodies
 * with either kind of line ending, and near misses such as oldpassword or a filename.
 */
#include "core/password_mask.h"

#include <gtest/gtest.h>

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
  // Names are compared after percent decoding but with their case kept: %77 is w, so pass%77ord is
  // masked, while Password=x stays. The bare password and the empty pair between the ampersands
  // must survive as written.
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

}  // namespace
}  // namespace brassvane
