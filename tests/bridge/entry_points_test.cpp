/*
 * Runs each script entry point on a small Lua script written for the case and compares the outcome
 * as one text. A table of entries hides their different signatures behind a common call, so the
 * same loops can check the values handed to a script, the result shapes accepted from it and the
 * error messages. The fixture's call method writes the script, runs the entry and silences the
 * console. Two tests depend on the order of the table: one pairs it with its expectations by
 * index, the other takes the intercept entry from its end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/entry_points.h"
#include "bridge_fixture.h"
#include "core/errors.h"

namespace brassvane::bridge {
namespace {

using namespace std::string_literals;
using bridge_testing::BridgeFixture;

// Lists every field of the argument table, sorted: "name=value|...".
const char* kDump =
    "return function(t)\n"
    "  local keys = {}\n"
    "  for k in pairs(t) do keys[#keys + 1] = k end\n"
    "  table.sort(keys)\n"
    "  local out = {}\n"
    "  for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. t[k] end\n"
    "  return table.concat(out, '|')%s\n"
    "end";

std::string dumpScript(const std::string& extra_result = "") {
  char buf[1024];
  std::snprintf(buf, sizeof buf, kDump, extra_result.c_str());
  return buf;
}

// An entry point called with fixed arguments: its text result or "error: " + message.
struct Entry {
  std::string name;
  // Path the entry point loads, relative to the fixture's temporary working directory; call()
  // writes the test code there.
  std::string script;
  std::function<std::string(const RefType&)> call;
};

std::string textOf(const ScriptOutcome<std::string>& outcome) {
  if (auto* error = std::get_if<ScriptError>(&outcome)) return "error: " + error->message;
  return std::get<std::string>(outcome);
}

const Uri kRequested = uriFromString("/adventure.php");
const Uri kRetrieved = uriFromString("http://www.example.com/fight.php?action=attack&x=%41");
// The literal is split before the 1 because a hex escape takes every hex digit that follows it.
const Params kParams = {{"pwd", "abc"}, {"note", "a\nb\xe9" "1"}};
// Byte 0xE9 prints as its decimal value 233. The \& after it ends the number, so that the digit 1
// that follows is not read as part of it.
const std::string kPrintedParams = "[(\"pwd\",\"abc\"),(\"note\",\"a\\nb\\233\\&1\")]";

std::vector<Entry> entries() {
  // Wraps the four entry points that share one signature. The requested and the retrieved address
  // differ, so a mix-up of the two shows in the dump.
  auto page = [](auto fn) {
    return [fn](const RefType& ref) { return textOf(fn(ref, kRequested, kRetrieved, "PAGE", kParams)); };
  };
  return {
      {"process", "scripts/process-page.lua", page(runProcessPageScript)},
      {"printer", "scripts/printer.lua", page(runPrinterScript)},
      {"chat", "scripts/chat.lua", page(runChatScript)},
      {"automate", "scripts/automate.lua", page(runAutomateScript)},
      {"sendchat", "scripts/sendchat.lua",
       [](const RefType& ref) {
         return textOf(runSendChatScript(ref, uriFromString("/submitnewchat.php?graf=hi"), kParams));
       }},
      {"intercept", "scripts/intercept.lua",
       [](const RefType& ref) {
         auto outcome = runInterceptScript(ref, uriFromString("/inv.php?which=2"), {}, "POST");
         if (auto* error = std::get_if<ScriptError>(&outcome)) return "error: " + error->message;
         const InterceptedPage& page = std::get<InterceptedPage>(outcome);
         // Joins both halves of the result, so that one comparison covers the page text and the
         // address.
         return page.text + " @ " + page.retrievedUri.toString();
       }},
  };
}

class EntryPointTest : public BridgeFixture {
 protected:
  std::string call(const Entry& entry, const std::string& code) {
    // Cases reuse the same script path; an instance cached from an earlier case could otherwise
    // answer in place of the new code.
    clearLuaInstanceCache(session());
    writeScript(entry.script, code);
    ::testing::internal::CaptureStdout();
    // Both ways out end the capture, because Google Test allows only one stdout capture at a time
    // and the next call would abort.
    try {
      std::string result = entry.call(ref);
      ::testing::internal::GetCapturedStdout();
      return result;
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
};

TEST_F(EntryPointTest, EachEntryPointPassesItsValues) {
  // Fields appear sorted by name, as kDump lists them. The path and query come from the retrieved
  // address, with %41 left undecoded, and the request fields from the requested one, which has no
  // query.
  const std::string page_values = "path=/fight.php|query=?action=attack&x=%41|raw_input_params=" +
                                  kPrintedParams + "|requestpath=/adventure.php|requestquery=|text=PAGE";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"process", page_values},
      {"printer", page_values},
      {"chat", page_values},
      {"automate", page_values},
      {"sendchat", "raw_input_params=" + kPrintedParams +
                       "|requestpath=/submitnewchat.php|requestquery=?graf=hi|text="},
      {"intercept",
       "raw_input_params=[]|request_type=POST|requestpath=/inv.php|requestquery=?which=2|text= @ "
       "http://www.example.com/done.php?y=2"},
  };
  std::vector<Entry> all = entries();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    // Stops the test if the two lists fall out of step, since they are paired by index alone.
    ASSERT_EQ(all[i].name, expected[i].first);
    std::string extra = all[i].name == "intercept" ? ", 'http://www.example.com/done.php?y=2'" : "";
    EXPECT_EQ(call(all[i], dumpScript(extra)), expected[i].second);
  }
}

TEST_F(EntryPointTest, ResultShapesAreChecked) {
  struct Case {
    std::string entry;
    std::string code;
    std::string expected;
  };
  // Intercept needs exactly two texts, the others exactly one. In the messages a number counts as
  // text (1 prints as Just "1"), nil, a table or a boolean prints as Nothing, and no result at all
  // as []. The 'a\0b' case needs the s literal, or the expected text would end at the zero byte.
  const std::vector<Case> cases = {
      {"process", "return function() end", "error: Lua process call error, return values = []"},
      {"printer", "return function() return nil end",
       "error: Lua printer call error, return values = [Nothing]"},
      {"automate", "return function() return 'a', 'b' end",
       "error: Lua automate call error, return values = [Just \"a\",Just \"b\"]"},
      {"chat", "return function() return {} end",
       "error: Lua chat call error, return values = [Nothing]"},
      {"sendchat", "return function() return 1, 'x y' end",
       "error: Lua chat call error, return values = [Just \"1\",Just \"x y\"]"},
      {"intercept", "return function() return 'page' end",
       "error: Lua intercept call error, return values = [Just \"page\"]"},
      {"intercept", "return function() return 'page', true end",
       "error: Lua intercept call error, return values = [Just \"page\",Nothing]"},
      {"intercept", "return function() return 'p', 'http://h/', 'more' end",
       "error: Lua intercept call error, return values = [Just \"p\",Just \"http://h/\",Just \"more\"]"},
      {"process", "return function() return 42 end", "42"},
      {"printer", "return function() return 'a\\0b' end", "a\0b"s},
      {"intercept", "return function() return 7, 'http://h/x' end", "7 @ http://h/x"},
      {"automate", "return function() error('boom', 0) end",
       "error: error running code (scripts/automate.lua):\nboom"},
      {"chat", "return function(", "error: error 3 loading code (scripts/chat.lua):\n"},
  };
  std::vector<Entry> all = entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + ": " + c.code);
    // The iterator is dereferenced at once, so each case must name an entry that entries() has.
    const Entry& entry = *std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.name == c.entry; });
    std::string result = call(entry, c.code);
    // Only the start is compared here, because Lua's own syntax message follows it.
    if (c.code == "return function(") {
      EXPECT_EQ(result.rfind(c.expected, 0), 0u) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
}

TEST_F(EntryPointTest, InterceptAddressMustBeAbsolute) {
  std::vector<Entry> all = entries();
  for (const std::string address : {"/relative.php", "not a uri at all", ""}) {
    SCOPED_TRACE(address);
    // Two texts are the right shape, so an address that does not parse as absolute surfaces as a
    // thrown InternalError and not as a ScriptError outcome. The last entry is intercept.
    EXPECT_THROW(call(all.back(), "return function() return 'page', '" + address + "' end"),
                 InternalError);
  }
}

}  // namespace
}  // namespace brassvane::bridge
