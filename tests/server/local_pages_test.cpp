// The program's own pages through the running program: settings changes that
// the state store keeps, and the automation script page.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/marking_scripts.h"
#include "support/pipeline_harness.h"
#include "support/working_directory.h"

namespace brassvane::server::pipeline_testing {
namespace {

// Shows the retrieved path the printer was given.
constexpr const char* kPathPrinter =
    "return function(t) return t.text .. '<!--printed ' .. t.path .. '-->' end\n";

// Written after writeAllScripts so that this printer.lua is the one in place. Its mark carries
// t.path, which lets the expected answers below tell which path reached the printer.
void writeScripts(Proxy& proxy) {
  writeAllScripts(proxy);
  proxy.writeScript("printer.lua", kPathPrinter);
}

// Spliced without escaping into both query strings and form bodies, and the automation page's
// cases expect the same text back in raw_input_params.
const std::string kPwd = std::string("pwd=") + FakeGame::kPwd;
// Key of the row that accompanies a change in the character table. The tests check only that it is
// there or absent, not its value.
const char* const kChangeNote = "turnsplayed last state change";

// True once a single POST to /actionbar.php has a form body containing "brassvane+state", where
// the plus is an encoded space. Further matching requests make no difference, so this does not
// show how often the state was sent.
bool mirroredOnServer(const FakeGame& game) {
  std::vector<testing::FakeRequest> requests = game.requests();
  return std::any_of(requests.begin(), requests.end(), [](const testing::FakeRequest& r) {
    return contains(r.requestLine(), "POST ") && contains(r.requestLine(), "/actionbar.php") &&
           contains(r.body, "brassvane+state");
  });
}

using State = std::map<std::string, std::string>;

// Each case gets its own game server and proxy, seeded with the same two rows, so no case sees
// another's change. A refused or incomplete request must leave the rows as they were, with neither
// a change note nor a mirror request.
TEST(LocalPages, CustomSettings) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // The whole body, or its start for the 500 answer.
    State character;     // The character table afterwards, without the change note.
    // Compared with two independent signs: the note's row in the table and the request seen by the
    // game server.
    bool changed;        // Written through the state store (change note, mirror).
  };
  // "keep" is the bystander: it has to survive a change to "x", the removal of "x" and the
  // addition of another name.
  const State before = {{"keep", "1"}, {"x", "old"}};
  const std::string page = "/custom-settings?" + kPwd;
  // The printer is given the path without its query, so the mark is the same whatever the
  // parameters were.
  const std::string empty = "Empty page.<!--printed /custom-settings-->";
  // Quotes, a semicolon and a comment marker: the name must end up as plain data in a row, with
  // the table still there.
  const std::string odd_name = "o'dd\"; DROP TABLE character;--";
  // The length is given because the text begins with a zero byte, at which the constructor would
  // otherwise stop. The ten bytes correspond to %00%01%E9%FF%0A%22%27%25%2B+ in the "any bytes"
  // case, the final plus being a space.
  const std::string odd_value = std::string("\0\x01\xe9\xff\n\"'%+ ", 10);
  // An empty value removes the row, while a missing value or stateset changes nothing and still
  // answers 200. When a name comes twice, the query's beats the form's: name=x in the target and
  // name=keep&value=2 in the body give x=2. A bad pwd is also answered with 200, so only the body
  // tells it from success.
  const Case cases[] = {
      {"no action", page, "", 200, empty, before, false},
      {"set", page + "&action=set+state&stateset=character&name=x&value=1", "", 200, empty,
       {{"keep", "1"}, {"x", "1"}}, true},
      {"set by form", "/custom-settings",
       kPwd + "&action=set+state&stateset=character&name=new&value=v", 200, empty,
       {{"keep", "1"}, {"new", "v"}, {"x", "old"}}, true},
      {"unset", page + "&action=set+state&stateset=character&name=x&value=", "", 200, empty,
       {{"keep", "1"}}, true},
      {"no stateset", page + "&action=set+state&name=x&value=1", "", 200, empty, before, false},
      {"no value", page + "&action=set+state&stateset=character&name=x", "", 200, empty, before,
       false},
      {"query name wins", page + "&action=set+state&stateset=character&name=x", "name=keep&value=2",
       200, empty, {{"keep", "1"}, {"x", "2"}}, true},
      {"any bytes", page + "&action=set+state&stateset=character",
       "name=o%27dd%22%3B+DROP+TABLE+character%3B--&value=%00%01%E9%FF%0A%22%27%25%2B+", 200,
       empty, {{"keep", "1"}, {odd_name, odd_value}, {"x", "old"}}, true},
      {"action in other case", page + "&action=Set+State&stateset=character&name=x&value=1", "",
       500, "Error:\n\nInternalError \"Custom settings action not recognized: Set State\"", before,
       false},
      {"unknown scope", page + "&action=set+state&stateset=bogus&name=x&value=1", "", 500,
       "Error:\n\nInternalError \"Invalid state table type: bogus\"", before, false},
      {"wrong pwd", "/custom-settings?pwd=wrong&action=set+state&stateset=character&name=x&value=1",
       "", 200, "Invalid pwd field", before, false},
      {"no pwd", "/custom-settings?action=set+state&stateset=character&name=x&value=1", "", 200,
       "Invalid pwd field", before, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game;
    Proxy proxy(game);
    writeScripts(proxy);
    // Seeded before the start, so the rows are already there when the request comes in.
    for (const auto& [name, value] : before) proxy.setCharacterState(name, value);
    proxy.start();
    HttpAnswer answer =
        browserRequest(proxy.port(), c.body.empty() ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_EQ(answer.body.rfind(c.answer, 0), 0u) << answer.body;
    }
    proxy.stop();  // Drains the state database's queue.
    State character = proxy.stateRows("character");
    // erase returns how many rows it removed, so this both tests for the note and takes it out. It
    // has to come before the comparison with the expected rows, which do not include the note.
    EXPECT_EQ(character.erase(kChangeNote) == 1, c.changed);
    EXPECT_EQ(character, c.character);
    EXPECT_EQ(mirroredOnServer(game), c.changed);
    // The local page itself never reaches the game server.
    for (const std::string& line : game.requestLines()) EXPECT_LACKS(line, "/custom-settings");
  }
}

// A change made on the settings page is what the next page of the session sees.
TEST(LocalPages, SettingsReachTheNextPage) {
  // One proxy serves all the steps, so each builds on the state the earlier ones left behind and
  // their order matters.
  FakeGame game;
  Proxy proxy(game);
  writeScripts(proxy);
  // Shows the variables as the page's scripts read them.
  proxy.writeScript("automate.lua",
                    "return function(t)\n"
                    "  return t.text .. '<!--automated x=' .. get_state('character', 'x') .. "
                    "' today=' .. get_state('day', 'today') .. '-->'\n"
                    "end\n");
  proxy.start();
  const std::string set = "/custom-settings?" + kPwd + "&action=set+state&stateset=";
  const std::string shown = FakeGame::pageFor("/main.php") + "<!--processed /main.php-->" +
                            "<!--intercepted--><!--automated ";
  // Five bytes starting with zero, hence the explicit length. The second step sends them as
  // %00%E9%22+%0A.
  const std::string odd("\0\xe9\" \n", 5);
  struct Step {
    std::string change;  // The settings page's parameters after "stateset=".
    std::string seen;    // What the next page's automate.lua shows.
  };
  // Clearing x must leave today alone, as they are in different scopes. The last step removes the
  // switch instead of setting it to yes, which turns the scripts back on with today still kept.
  const Step steps[] = {
      {"", "x= today="},
      {"character&name=x&value=%00%E9%22+%0A", "x=" + odd + " today="},
      {"day&name=today&value=%E9t%E9", "x=" + odd + " today=\xe9t\xe9"},
      {"character&name=x&value=", "x= today=\xe9t\xe9"},
      // Switched off, the next page runs neither intercept.lua nor automate.lua.
      {"character&name=run+automation+scripts&value=no", ""},
      {"character&name=run+automation+scripts&value=", "x= today=\xe9t\xe9"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    if (!step.change.empty()) {
      EXPECT_EQ(proxy.get(set + step.change).status, 200);
    }
    HttpAnswer page = proxy.get("/main.php");
    // An empty text stands for a page with automation off: the processed and printed marks remain,
    // the intercepted and automated ones are gone.
    if (step.seen.empty()) {
      EXPECT_EQ(page.body,
                FakeGame::pageFor("/main.php") + "<!--processed /main.php--><!--printed /main.php-->");
    } else {
      EXPECT_EQ(page.body, shown + step.seen + "--><!--printed /main.php-->");
    }
  }
  proxy.stop();
  State character = proxy.stateRows("character");
  // Setting an empty value must delete the row, not store an empty string. Reading the variable
  // from a script could not tell the two apart here, since an unset x also shows as nothing.
  EXPECT_EQ(character.count("x"), 0u);
  EXPECT_EQ(character.count("run automation scripts"), 0u);
  // The whole table is compared, so a change in the day scope must not put a change note beside
  // the value there.
  EXPECT_EQ(proxy.stateRows("day_4_2"), (State{{"today", "\xe9t\xe9"}}));
}

TEST(LocalPages, AutomationScript) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    // When absent, the setting is never written, and the cases expect automation to run then.
    std::optional<std::string> automation;  // "run automation scripts"
    const char* intercept;
    std::string answer;  // Empty: checked by `parts`.
    std::vector<std::string> parts;
    bool fetched;  // The script's page was loaded from the game server.
  };
  const std::string page = "/brassvane-automation-script";
  // Shows what the script was given, then loads a page of its own.
  const char* shows =
      "return function(t)\n"
      "  local text, url = submit_page('GET', '/inv.php')\n"
      "  return text .. '<!--' .. t.requestpath .. t.requestquery .. ' ' .. t.request_type .. "
      "' ' .. t.raw_input_params .. ' [' .. t.text .. ']-->', url\n"
      "end\n";
  // The page comes back from submit_page with the processed mark already on it. The script also
  // returns the url, and so the printer's mark names /inv.php and not the automation page.
  const std::string loaded = FakeGame::pageFor("/inv.php") + "<!--processed /inv.php-->";
  const std::string disabled =
      "Automation is currently disabled (scripts are not allowed to download pages). Go to the "
      "brassvane settings to change it.";
  // The parameters keep the order query, then form: the "post" case lists x before pwd. Only the
  // exact value "no" switches automation off; "No" leaves it on. A failing script still yields a
  // printed page, with /error as its path.
  const Case cases[] = {
      {"get", "GET", page + "?" + kPwd + "&x=1", "", std::nullopt, shows,
       loaded + "<!--" + page + "?" + kPwd + "&x=1 GET [(\"pwd\",\"" + FakeGame::kPwd +
           "\"),(\"x\",\"1\")] []--><!--printed /inv.php-->",
       {}, true},
      {"post", "POST", page + "?x=1", kPwd, "yes", shows,
       loaded + "<!--" + page + "?x=1 POST [(\"x\",\"1\"),(\"pwd\",\"" + FakeGame::kPwd +
           "\")] []--><!--printed /inv.php-->",
       {}, true},
      {"switched off", "GET", page + "?" + kPwd, "", "no", shows, disabled, {}, false},
      {"other case is on", "GET", page + "?" + kPwd, "", "No", shows, "",
       {loaded, "<!--printed /inv.php-->"}, true},
      {"script fails", "GET", page + "?" + kPwd, "", std::nullopt,
       "return function(t) error('automation broke') end\n", "",
       {"{ Brassvane automation script. }", "intercept.lua error: ", "automation broke",
        "<!--printed /error-->"},
       false},
      {"wrong pwd", "GET", page + "?pwd=wrong", "", std::nullopt, shows, "Invalid pwd field", {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game;
    Proxy proxy(game);
    writeScripts(proxy);
    // Replaces the intercept script that writeScripts put in place, so it must come after that
    // call.
    proxy.writeScript("intercept.lua", c.intercept);
    if (c.automation) proxy.setCharacterState("run automation scripts", *c.automation);
    testing::CapturedStdout console;
    proxy.start();
    HttpAnswer answer = browserRequest(proxy.port(), c.method, c.target, c.body);
    proxy.stop();
    EXPECT_EQ(answer.status, 200);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    for (const std::string& part : c.parts) EXPECT_CONTAINS(answer.body, part);
    // automate.lua never runs for this page.
    EXPECT_LACKS(answer.body, "<!--automated-->");
    const std::vector<std::string> lines = game.requestLines();
    // The space after /inv.php is the one that ends the target in the request line, so a request
    // with a query would not count. The comparison works both ways: cases that must not fetch fail
    // if the page was loaded.
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return contains(l, "/inv.php "); }),
              c.fetched);
    for (const std::string& line : lines) EXPECT_LACKS(line, page);
    // Tied to the word "fails" in the case's name, so a renamed case needs this condition changed
    // with it.
    if (contains(c.name, "fails")) {
      EXPECT_CONTAINS(console.text(), "intercept.lua error: error running code");
    }
  }
}

}  // namespace
}  // namespace brassvane::server::pipeline_testing
