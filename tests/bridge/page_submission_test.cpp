// submit_page and async_submit_page as scripts see them: argument and address
// checks with their messages, the request each call makes through the
// context's page processing, the callbacks, and the lua-log.txt lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "bridge/entry_points.h"
#include "bridge/page_submission.h"
#include "bridge_fixture.h"
#include "support/working_directory.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::BridgeFixture;

struct Submitted {
  std::string uri;
  OptParams fields;
};

// Runs the snippet given as the page text inside an automate script and gives
// "ok:" + its two results, or "err:" + the Lua error.
constexpr const char* kRunner =
    "return function(t)\n"
    "  local ok, a, b = pcall(loadstring(t.text))\n"
    "  if ok then return 'ok:' .. tostring(a) .. '|' .. tostring(b) end\n"
    "  return 'err:' .. tostring(a)\n"
    "end\n";

class PageSubmissionTest : public BridgeFixture {
 protected:
  PageSubmissionTest() {
    writeScript("scripts/automate.lua", kRunner);
    ProcessingRefStuff processing;
    processing.processPage = [this](const RefType&, const Uri& uri, const OptParams& fields) {
      {
        std::lock_guard lock(mu_);
        submitted_.push_back({uri.toString(), fields});
      }
      ProcessedPage page{false, "PAGE " + uri.toString(),
                         uriFromString("http://game.test" + uri.path)};
      return ProcessedPageWait([page] { return page; });
    };
    ref.processingStuff = processing;
  }

  std::string run(const std::string& snippet) {
    testing::CapturedStdout console;
    ScriptOutcome<std::string> outcome = runAutomateScript(
        ref, uriFromString("/main.php"), uriFromString("/main.php"), snippet, {});
    console_ = console.text();
    if (auto* error = std::get_if<ScriptError>(&outcome)) return "script error: " + error->message;
    return std::get<std::string>(outcome);
  }

  std::vector<Submitted> submitted() {
    std::lock_guard lock(mu_);
    return submitted_;
  }

  std::string console_;
  std::mutex mu_;
  std::vector<Submitted> submitted_;  // Guarded by mu_.
};

TEST_F(PageSubmissionTest, ChecksAndRequests) {
  struct Case {
    std::string snippet;
    std::string result;                   // "ok:..." or "err:..."
    std::optional<Submitted> request;     // what was asked of the pipeline
  };
  const std::string page = "PAGE /charpane.php|http://game.test/charpane.php";
  const std::vector<Case> cases = {
      {"return submit_page('GET', '/charpane.php')", "ok:" + page, Submitted{"/charpane.php", {}}},
      {"return submit_page('GET', '/charpane.php?which=2')",
       "err:user error (submit_page error: unknown url /charpane.php?which=2)", std::nullopt},
      {"return submit_page('GET', '/charpane.php?')",
       "err:user error (submit_page error: unknown url /charpane.php?)", std::nullopt},
      {"return submit_page('GET', '/charpane.php#top')", "ok:" + page,
       Submitted{"/charpane.php", {}}},
      {"return submit_page('GET', 'charpane.php')",
       "err:user error (submit_page error: unknown url charpane.php)", std::nullopt},
      {"return submit_page('GET', '')", "err:user error (submit_page error: unknown url )",
       std::nullopt},
      {"return submit_page('GET', '/char pane.php')",
       "err:user error (submit_page error: unknown url \"/char pane.php\")", std::nullopt},
      {"return submit_page('GET', 'http://elsewhere.test/charpane.php')", "ok:" + page,
       Submitted{"/charpane.php", {}}},
      {"return submit_page('GET', 'http://elsewhere.test')",
       "err:user error (submit_page error: unknown url http://elsewhere.test)", std::nullopt},
      {"return submit_page('get', '/charpane.php')",
       "err:user error (submit_page error: unknown method \"get\", should be GET or POST)",
       std::nullopt},
      {"return submit_page('PUT', '/charpane.php')",
       "err:user error (submit_page error: unknown method \"PUT\", should be GET or POST)",
       std::nullopt},
      {"return submit_page(1, '/charpane.php')",
       "err:user error (submit_page error: unknown method \"1\", should be GET or POST)",
       std::nullopt},
      {"return submit_page('GET', '/charpane.php', {{key='which', value='2'}})",
       "ok:PAGE /charpane.php?which=2|http://game.test/charpane.php",
       Submitted{"/charpane.php?which=2", {}}},
      {"return submit_page('GET', '/s.php', {{key='which', value='2'}, {key='action', "
       "value='buy'}})",
       "ok:PAGE /s.php?which=2&action=buy|http://game.test/s.php",
       Submitted{"/s.php?which=2&action=buy", {}}},
      {"return submit_page('GET', '/s.php', {{key='whichitem[]', value='a b&c'}})",
       "ok:PAGE /s.php?whichitem%5B%5D=a+b%26c|http://game.test/s.php",
       Submitted{"/s.php?whichitem%5B%5D=a+b%26c", {}}},
      {"return submit_page('GET', '/s.php', {{key='k', value='x=1+%\\n\\233'}})",
       "ok:PAGE /s.php?k=x%3D1%2B%25%0A%E9|http://game.test/s.php",
       Submitted{"/s.php?k=x%3D1%2B%25%0A%E9", {}}},
      {"return submit_page('GET', '/s.php', {})", "ok:PAGE /s.php?|http://game.test/s.php",
       Submitted{"/s.php?", {}}},
      {"return submit_page('POST', '/s.php')",
       "err:user error (submit_page error: parameters Nothing not recognized.)", std::nullopt},
      {"return submit_page('POST', '/s.php', nil)",
       "err:user error (submit_page error: parameters Nothing not recognized.)", std::nullopt},
      {"return submit_page('POST', '/s.php', {})", "ok:PAGE /s.php|http://game.test/s.php",
       Submitted{"/s.php", Params{}}},
      {"return submit_page('POST', '/s.php', {{key='a', value='1'}}, 'ignored')",
       "ok:PAGE /s.php|http://game.test/s.php", Submitted{"/s.php", Params{{"a", "1"}}}},
      {"return submit_page('GET', '/s.php', 'x')",
       "err:user error (submit_page parameter 3 is not a table)", std::nullopt},
      {"return submit_page('GET', '/s.php', 3)",
       "err:user error (submit_page parameter 3 is not a table)", std::nullopt},
      {"return submit_page('GET')", "err:user error (Not enough parameters to submit_page)",
       std::nullopt},
      {"return submit_page({}, '/s.php')", "err:user error (Wrong parameters to submit_page)",
       std::nullopt},
      // The table is read before the address is looked at.
      {"return submit_page('GET', 'bad', {{key=1}})",
       "err:user error (Table keys/values are not strings: (TSTRING,TNUMBER))", std::nullopt},
      {"return async_submit_page('GET', '/s.php?x=1')",
       "err:user error (async_submit_page error: unknown url /s.php?x=1)", std::nullopt},
      {"return async_submit_page('POST', '/s.php')",
       "err:user error (async_submit_page error: parameters Nothing not recognized.)",
       std::nullopt},
      {"return async_submit_page('GET')",
       "err:user error (Not enough parameters to async_submit_page)", std::nullopt},
      {"local cb = async_submit_page('POST', '/s.php', {{key='a', value='1'}}) return cb('x', 2)",
       "ok:PAGE /s.php|http://game.test/s.php", Submitted{"/s.php", Params{{"a", "1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    size_t before = submitted().size();
    EXPECT_EQ(run(c.snippet), c.result);
    std::vector<Submitted> now = submitted();
    if (c.request) {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back().uri, c.request->uri);
      EXPECT_EQ(now.back().fields, c.request->fields);
    } else {
      EXPECT_EQ(now.size(), before);
    }
    if (c.result.rfind("err:", 0) == 0) {
      const std::string name =
          c.snippet.find("async_") != std::string::npos ? "async_submit_page" : "submit_page";
      EXPECT_NE(console_.find("lua.nv error in " + name + ": " + c.result.substr(4)),
                std::string::npos)
          << console_;
    }
  }
}

TEST_F(PageSubmissionTest, CallbacksGiveTheirOwnPages) {
  EXPECT_EQ(run("local a = async_submit_page('GET', '/a.php')\n"
                "local b = async_submit_page('GET', '/b.php')\n"
                "local c = async_submit_page('GET', '/c.php')\n"
                "local pc = c() local pb = b() local pa, ua = a() local pa2, ua2 = a()\n"
                "return pa .. pb .. pc, ua .. tostring(pa2 == pa and ua2 == ua)"),
            "ok:PAGE /a.phpPAGE /b.phpPAGE /c.php|http://game.test/a.phptrue");
  ASSERT_EQ(submitted().size(), 3u);
  EXPECT_EQ(submitted()[0].uri, "/a.php");
  EXPECT_EQ(submitted()[2].uri, "/c.php");
}

TEST_F(PageSubmissionTest, BlockedDownloadsRefuseEveryCall) {
  refScriptDownloadsBlocked(ref) = true;
  for (const std::string snippet : {"return submit_page()", "return submit_page('GET', '/a.php')",
                                    "return async_submit_page('GET', '/a.php')"}) {
    SCOPED_TRACE(snippet);
    drainedLines("lua-log.txt");
    EXPECT_EQ(run(snippet), "err:user error (Scripted file downloads blocked.)");
    std::vector<std::string> lines = drainedLines("lua-log.txt");
    ASSERT_FALSE(lines.empty());
    const std::string marker =
        snippet.find("async_") != std::string::npos ? "> async_submit_page_func" : "> submit_page_func";
    EXPECT_NE(lines.back().find("ms] " + marker), std::string::npos) << lines.back();
  }
  EXPECT_TRUE(submitted().empty());
}

TEST_F(PageSubmissionTest, LuaLogLines) {
  struct Case {
    std::string snippet;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"return submit_page('GET', '/fight.php')",
       {"> submit_page_func", "submit_page GET", "submit_page results", "submit_page",
        "< submit_page_func http://game.test/fight.php"}},
      {"return submit_page('POST', '/fight.php', {})",
       {"> submit_page_func", "submit_page POST", "submit_page results", "submit_page",
        "< submit_page_func http://game.test/fight.php"}},
      {"local cb = async_submit_page('GET', '/fight.php') cb() return cb()",
       {"> async_submit_page_func", "async_submit_page GET", "async_submit_page results",
        "async_submit_page", "< async_submit_page_func requested",
        "< async_submit_page_func result http://game.test/fight.php",
        "< async_submit_page_func result http://game.test/fight.php"}},
      {"return submit_page('PUT', '/fight.php')", {"> submit_page_func"}},
  };
  run("return 1");  // Sets the instance up; its own lines are not asked about.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    drainedLines("lua-log.txt");
    std::filesystem::remove("lua-log.txt");
    ref.globalStuff->luaLog = std::make_shared<LogFile>("lua-log.txt");
    run(c.snippet);
    std::vector<std::string> lines = drainedLines("lua-log.txt");
    std::vector<std::string> labels;
    for (const std::string& line : lines) {
      size_t at = line.find("ms] ");
      ASSERT_NE(at, std::string::npos) << line;
      std::string label = line.substr(at + 4);
      // The script call's own line.
      if (label.rfind("run_lua_code:", 0) != 0) labels.push_back(label);
    }
    EXPECT_EQ(labels, c.lines);
  }
}

}  // namespace
}  // namespace brassvane::bridge
