/*
 * Compares MD5 results with fixed digests, including those of a zero byte and a byte above 127. It
 * then uses such a digest as the expected hash of the session id in a cookie, and checks when
 * state may be read.
 */
#include <gtest/gtest.h>

#include "core/md5.h"
#include "core/records.h"
#include "core/session_id.h"

namespace brassvane {
namespace {

TEST(Md5Test, Digests) {
  struct Row {
    std::string text;
    std::string hex;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"\xe9", "3406877694691ddd1dfb0aca54681407"},
      {std::string("\0", 1), "93b885adfe0da089cdf634904fd59f71"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(md5HexString(row.text), row.hex);
  }
}

// The hash covers the id alone, here "abc123", without its name or the other cookies. Exactly one
// id must be found: two give nullopt even when they are equal.
TEST(SessionIdTest, HashOfTheOnePhpSessionId) {
  const std::string abc123 = "e99a18c428cb38d5f260853678922e03";
  struct Row {
    std::optional<std::string> cookie;
    std::optional<std::string> expected;
  } rows[] = {
      {"PHPSESSID=abc123", abc123},
      {"appserver=www3; PHPSESSID=abc123; lang=en", abc123},
      {"PHPSESSID=abc123; path=/", abc123},
      {"PHPSESSID=abc123XYZ", abc123},  // Cut at the first upper-case letter.
      {"PHPSESSID=Abc", std::nullopt},
      {"PHPSESSID=", std::nullopt},
      {"phpsessid=abc123", std::nullopt},
      {"appserver=www3", std::nullopt},
      {"", std::nullopt},
      {"PHPSESSID=abc123; PHPSESSID=abc123", std::nullopt},
      {"PHPSESSID=abc; PHPSESSID=def", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cookie.value_or("(no cookie)"));
    EXPECT_EQ(sessionIdHash(row.cookie), row.expected);
  }
}

// An unset stateLoaded counts as not loaded, just like false.
TEST(SessionIdTest, CanReadStateOnlyWhenLoaded) {
  RefType ref;
  EXPECT_FALSE(canReadState(ref));  // The base context.
  ref.stateLoaded = false;
  EXPECT_FALSE(canReadState(ref));
  ref.stateLoaded = true;
  EXPECT_TRUE(canReadState(ref));
}

}  // namespace
}  // namespace brassvane
