#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/page_notice.h"

namespace brassvane::bridge {
namespace {

using namespace std::string_literals;

const std::string M = "<div style='overflow: auto'><center><table";
const std::string E = "</body></html>";

std::string block(const std::string& colour, const std::string& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center><br>";
}
std::string shortNotice(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

TEST(PageNoticeTest, PlacesTheNoticeBeforeTheLastUsableMarker) {
  const std::string B = block("red", "MSG");
  const std::string S = shortNotice("red", "MSG");
  struct Case {
    std::string name;
    std::string page;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one marker", "<html><body>" + M + ">x</table></div>" + E + "\ntail",
       "<html><body>" + B + M + ">x</table></div>" + E + "\ntail"},
      {"two markers", "a" + M + "1" + M + "2" + E, "a" + M + "1" + B + M + "2" + E},
      {"marker at the first character", M + "x" + E, S + M + "x" + E},
      {"first marker at the start, a later one", M + "x" + M + "y" + E, M + "x" + B + M + "y" + E},
      {"no page end", "a" + M + "x</body>", S + "a" + M + "x</body>"},
      {"no marker", "<html>x" + E, S + "<html>x" + E},
      {"empty page", "", S},
      {"nothing between marker and page end", "a" + M + E, S + "a" + M + E},
      {"last marker directly before the page end", "a" + M + "x" + M + E,
       "a" + B + M + "x" + M + E},
      {"page end only before the marker", "a" + E + M + "x", S + "a" + E + M + "x"},
      {"marker between two page ends", "a" + M + "x" + E + M + "y" + E,
       "a" + M + "x" + E + B + M + "y" + E},
      {"marker after the last page end", "a" + M + "x" + E + "b" + M + "y",
       "a" + B + M + "x" + E + "b" + M + "y"},
      {"multi-line page", "<html>\n<head></head>\n<body>\n" + M + ">\n<tr>\n</table>\n" + E + "\n",
       "<html>\n<head></head>\n<body>\n" + B + M + ">\n<tr>\n</table>\n" + E + "\n"},
      {"bytes pass through", "\xe9\0"s + M + "\0\xff"s + E, "\xe9\0"s + B + M + "\0\xff"s + E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addErrorNotice("MSG", c.page), c.expected);
  }
}

TEST(PageNoticeTest, MessageAndColourShowAsTextInBothPlacements) {
  struct Case {
    std::string name;
    std::string colour;
    std::string message;
    std::string shown;  // The message as it must stand in the page.
  };
  const std::vector<Case> cases = {
      {"a game redirect's address", "red",
       "process-page.lua exception: http://x y/<img src=x onerror=alert(1)>",
       "process-page.lua exception: http://x y/&lt;img src=x onerror=alert(1)&gt;"},
      {"markup and an entity", "red", "<b>a & b</b>", "&lt;b&gt;a &amp; b&lt;/b&gt;"},
      {"a closing pre and quotes", "red", "</pre>\"x\" 'y'\nline two",
       "&lt;/pre&gt;&quot;x&quot; &#39;y&#39;\nline two"},
      {"an already escaped text stays visible as such", "red", "&lt;", "&amp;lt;"},
      {"plain text and bytes unchanged", "red", "line one\n\xe9\xff", "line one\n\xe9\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addErrorNotice(c.message, "p" + M + "x" + E),
              "p" + block("red", c.shown) + M + "x" + E);
    EXPECT_EQ(addErrorNotice(c.message, "plain"), shortNotice("red", c.shown) + "plain");
  }
  // The colour goes into an attribute: a quote in it cannot end the attribute.
  EXPECT_EQ(addPageNotice("blue\" onclick=\"x", "m", "plain"),
            shortNotice("blue&quot; onclick=&quot;x", "m") + "plain");
}

TEST(PageNoticeTest, LargePage) {
  // Two megabytes of lines, with near misses of both texts throughout.
  std::string head = "<html><body>\n";
  std::string filler;
  while (filler.size() < 2 * 1024 * 1024) {
    filler += "<div style='overflow: auto'><center><tabl </body></htm row\n";
  }
  std::string page = head + M + filler + M + "end" + E + filler;
  std::string expected = head + M + filler + block("red", "m") + M + "end" + E + filler;
  EXPECT_EQ(addErrorNotice("m", page), expected);
  std::string without_end = head + M + filler;
  EXPECT_EQ(addErrorNotice("m", without_end), shortNotice("red", "m") + without_end);
}

}  // namespace
}  // namespace brassvane::bridge
