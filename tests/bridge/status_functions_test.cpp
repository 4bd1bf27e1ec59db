// get_status_info and get_inventory_counts over the session's status reply: the
// tables they build, separate tables per call, and the failures of a reply that
// lacks what they need.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "script_functions_fixture.h"
#include "support/fake_request_functions.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::ScriptFunctionsFixture;

// Runs scripts against a reply text that each test supplies. The constructor puts the fake's
// processingStuff in the fixture's ref, so the scripts' status reads end at fake_ and setStatus
// decides what they see.
class StatusFunctionsTest : public ScriptFunctionsFixture {
 protected:
  StatusFunctionsTest() { ref.processingStuff = fake_.ref().processingStuff; }

  // An empty optional makes the status read itself fail; a text is handed over as the reply,
  // whether or not it has the right shape.
  void setStatus(std::optional<std::string> text) {
    fake_.setStatus(std::move(text));
    // The status slot keeps what it read; a new slot reads the new reply.
    session().statusCacheVar.set(std::make_shared<StatusSlot>(std::nullopt));
  }

  brassvane::testing::FakeRequestFunctions fake_;
};

TEST_F(StatusFunctionsTest, TablesFromTheStatusReply) {
  struct Case {
    std::string reply;
    std::string call;
    std::string expected;  // result, or "error: " + the failure
  };
  const std::string reply =
      R"({"status":{"name":"Orvel","level":13,"effects":["a","b"],"pvp":null,"hp":1.5},)"
      R"("inventory":{"641":3,"642":"5","7":0}})";
  const std::vector<Case> cases = {
      {reply, "dump(get_status_info())",
       R"({effects={[1]="a",[2]="b"},hp=1.5,level=13,name="Orvel"})"},
      {reply, "dump(get_inventory_counts())", "{[7]=0,[641]=3,[642]=5}"},
      {reply, "type(next(get_inventory_counts()))", "number"},
      {reply, "dump(get_status_info('ignored', 2))",
       R"({effects={[1]="a",[2]="b"},hp=1.5,level=13,name="Orvel"})"},
      {R"({"status":[1,2],"inventory":{}})", "dump(get_status_info())", "{[1]=1,[2]=2}"},
      {R"({"status":[1,2],"inventory":{}})", "dump(get_inventory_counts())", "{}"},
      {R"({"inventory":{}})", "get_status_info()",
       "error: API reply has no member \"status\""},
      {R"({"status":{}})", "get_inventory_counts()",
       "error: API reply has no member \"inventory\""},
      {R"({"status":{},"inventory":{"x1":3}})", "get_inventory_counts()",
       "error: read_e error: for type Maybe Int: (\"x1\",Nothing)"},
      {R"({"status":{},"inventory":{"1":"many"}})", "get_inventory_counts()",
       "error: read_e error: for type Maybe Int: (\"many\",Nothing)"},
      {R"({"status":{},"inventory":{"1":[3]}})", "get_inventory_counts()", "error: "},
      {"[1]", "get_status_info()", "error: "},
      // Numbers beyond the double range are the nearest double, not a failure.
      {R"({"status":{"hp":1e400,"mp":-1e400},"inventory":{"641":3,"9":1e20}})",
       "dump(get_status_info())", "{hp=inf,mp=-inf}"},
      {R"({"status":{"hp":1e400},"inventory":{"641":3}})", "dump(get_inventory_counts())",
       "{[641]=3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + " " + c.call);
    setStatus(c.reply);
    newLuaLogLines();
    std::string got = run("return " + c.call);
    if (c.expected == "error: ") {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    std::string name = c.call.substr(c.call.find("get_"));
    name = name.substr(0, name.find('('));
    std::vector<std::string> lines = newLuaLogLines();
    if (got.rfind("error: ", 0) == 0) {
      EXPECT_EQ(console_.rfind("lua.nv error in " + name + ": ", 0), 0u) << console_;
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("ms] " + name)) << lines[0];
    }
  }
}

TEST_F(StatusFunctionsTest, EachCallGivesItsOwnTable) {
  setStatus(R"({"status":{"name":"Orvel"},"inventory":{}})");
  // Changing a.name must show neither in b nor in a third call, so both still read "Orvel" after
  // the "true" of a ~= b.
  EXPECT_EQ(run("local a = get_status_info() local b = get_status_info() a.name = 'x' "
                "return tostring(a ~= b) .. b.name .. get_status_info().name"),
            "trueOrvelOrvel");
}

TEST_F(StatusFunctionsTest, AStatusThatCannotBeReadFailsTheCall) {
  setStatus(std::nullopt);
  EXPECT_EQ(run("return get_status_info()"), "error: no status in the fake context");
  EXPECT_EQ(console_, "lua.nv error in get_status_info: no status in the fake context\n");
}

}  // namespace
}  // namespace brassvane::bridge
