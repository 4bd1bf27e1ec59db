/*
 * Feeds query strings to uriQueryParams, first set by hand on a Uri and then parsed from whole
 * references, and compares the pairs in order. A Uri without a query gives nullopt, while a
 * present but empty query gives an empty list. Repeated names keep their own pairs.
 */
#include <gtest/gtest.h>

#include "core/query_params.h"

namespace brassvane {
namespace {

TEST(QueryParamsTest, UriQueries) {
  // Pairs are split before decoding, at the first "=": "x=a=b" gives the value "a=b", and
  // "%3D=%26" gives "=" and "&". One "&" at the end adds no pair.
  struct Row {
    std::optional<std::string> query;  // Without "?"; nullopt: no query.
    std::optional<Params> expected;
  } rows[] = {
      {std::nullopt, std::nullopt},
      {"a=1&b=x+y%41", Params{{"a", "1"}, {"b", "x yA"}}},
      {"a", Params{{"a", ""}}},
      {"a=1&", Params{{"a", "1"}}},
      {"", Params{}},
      {"&", Params{{"", ""}}},
      {"&a=1", Params{{"", ""}, {"a", "1"}}},
      {"a=1&&b=", Params{{"a", "1"}, {"", ""}, {"b", ""}}},
      {"a=1&a=2", Params{{"a", "1"}, {"a", "2"}}},
      {"x=a=b", Params{{"x", "a=b"}}},
      {"%3D=%26", Params{{"=", "&"}}},
      {"q=%2B+%2b", Params{{"q", "+ +"}}},
      {"n=%E9%00z", Params{{"n", std::string("\xe9\0z", 3)}}},
      {"n=%zz%4%", Params{{"n", "%zz%4%"}}},
      {"n=%%41%4", Params{{"n", "%A%4"}}},
      {"n=%+4", Params{{"n", "% 4"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query.value_or("(no query)"));
    Uri uri;
    uri.path = "/p";
    uri.query = row.query;
    EXPECT_EQ(uriQueryParams(uri), row.expected);
  }
  // Parsed references: the fragment is not part of the query.
  EXPECT_EQ(uriQueryParams(uriFromString("http://h/game.php")), std::nullopt);
  EXPECT_EQ(uriQueryParams(uriFromString("/fight.php#x")), std::nullopt);
  EXPECT_EQ(uriQueryParams(uriFromString("/fight.php?")), Params{});
  EXPECT_EQ(uriQueryParams(uriFromString("/fight.php?a=1#x")), (Params{{"a", "1"}}));
}

}  // namespace
}  // namespace brassvane
