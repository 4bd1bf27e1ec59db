// The kept result of the last text asked for: asked again for that text it is
// not made again; any other text makes (and keeps) its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/last_result.h"

namespace brassvane {
namespace {

TEST(LastResultTest, MakesOnlyForATextOtherThanTheLast) {
  LastResult<std::string> last;
  std::vector<std::string> made;
  auto make = [&](const std::string& key) {
    made.push_back(key);
    return "value of " + key;
  };
  const struct {
    const char* key;
    bool makes;
  } asks[] = {{"a", true}, {"a", false}, {"b", true}, {"a", true}, {"a", false}, {"", true}};
  size_t expected_made = 0;
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.key);
    EXPECT_EQ(last.get(ask.key, make), std::string("value of ") + ask.key);
    if (ask.makes) ++expected_made;
    EXPECT_EQ(made.size(), expected_made);
  }
}

}  // namespace
}  // namespace brassvane
