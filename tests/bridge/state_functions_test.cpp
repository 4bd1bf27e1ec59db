// The state and chat state functions as scripts call them in a logged-in session:
// the stateset rules and messages, byte-exact values through the state database
// and the chat file, the chat file's layout, refused character names, and chat
// updates that run at the same time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge/state_functions.h"
#include "core/settings.h"
#include "game_session_fixture.h"
#include "state/state_loading.h"
#include "state/state_variables.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::Level;

class StateFunctionsTest : public bridge_testing::GameSessionFixture {
 protected:
  static std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string chatFile(const std::string& name = "Tester") {
    return directoryForKind("state") + "chat-" + name + ".state";
  }
};

TEST_F(StateFunctionsTest, StatesetRules) {
  state::setState(ref, "character", "run automation scripts", "no");
  struct Case {
    std::string snippet;
    std::string result;
    Level level = Level::kAutomate;
  };
  const std::vector<Case> cases = {
      {"set_state('fight', 'x', '1') return get_state('day', 'fight.x'), get_state('fight', 'x')",
       "ok:1|1"},
      {"set_state('day', 'fight.y', '2') return get_state('fight', 'y')", "ok:2"},
      {"return get_state('character', 'run automation scripts')", "ok:no"},
      {"return set_state('character', 'run automation scripts', 'yes')",
       "err:user error (cannot write to stateset \"character\")"},
      {"return get_state('request', 'x')", "err:user error (cannot read stateset \"request\")"},
      {"return get_state('Day', 'x')", "err:user error (cannot read stateset \"Day\")"},
      {"return get_state('d\"ay', 'x')", "err:user error (cannot read stateset \"d\\\"ay\")"},
      {"return set_state('request', 'x', '1')",
       "err:user error (cannot write to stateset \"request\")"},
      {"return set_state('Fight', 'x', '1')", "err:user error (cannot write to stateset \"Fight\")"},
      {"return get_state('ascension', 'never set')", "ok:"},
      {"set_state('ascension', 'a', 'A') set_state('session', 's', 'S') "
       "return get_state('ascension', 'a'), get_state('session', 's')",
       "ok:A|S"},
      {"set_state('day', 'gone', 'v') set_state('day', 'gone', '') return get_state('day', 'gone')",
       "ok:"},
      {"return set_state('day', 'x', nil)",
       "err:bad argument #3 to '?' (string expected, got nil)"},
      {"return get_state('day')", "err:bad argument #2 to '?' (string expected, got no value)"},
      {"set_state('session', 5, 6.5) return get_state('session', '5')", "ok:6.5"},
      {"return select('#', set_state('session', 'n', 'v', 'extra'))", "ok:1"},
      // Printer scripts read state but cannot write it; chat scripts have neither.
      {"return get_state('fight', 'x'), set_state", "ok:1|nil", Level::kPrinter},
      {"return get_state('session', 's'), set_state('session', 's', 'P')", "ok:S|nil",
       Level::kProcess},
      {"return get_state, set_state", "ok:nil|nil", Level::kWhenever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    EXPECT_EQ(run(c.snippet, c.level), c.result);
    // Typed functions print nothing of their own (the store reports its mirror).
    EXPECT_EQ(console_.find("lua.nv"), std::string::npos) << console_;
  }
  // An empty value removed the variable; nil left the earlier one.
  EXPECT_EQ(state::getState(ref, "day", "gone"), std::nullopt);
  // A write of a mirrored scope has reached the game server when set_state returns.
  EXPECT_FALSE(targets("/actionbar.php").empty());
}

TEST_F(StateFunctionsTest, ReadinessIsCheckedBeforeTheStateset) {
  ref.stateLoaded = false;
  EXPECT_EQ(run("return get_state('nonsense', 'x')"),
            "err:user error (Error: Trying to get state \"x\" before state is available.)");
  EXPECT_EQ(run("return set_state('character', 'y', '1')"),
            "err:user error (Error: Trying to set state \"y\" before state is available.)");
  // The name is shown whole, past a zero byte.
  using namespace std::string_literals;
  EXPECT_EQ(run("local ok, e = pcall(get_state, 'fight', 'x\\0y') return e"),
            "ok:user error (Error: Trying to get state \"x\0y\" before state is available.)"s);
  EXPECT_EQ(run("return set_state('day', 'a\\0b', '1')"),
            "err:user error (Error: Trying to set state \"a\0b\" before state is available.)"s);
  ref.stateLoaded = true;
  EXPECT_EQ(run("return get_state('fight', 'x')"), "ok:");
}

TEST_F(StateFunctionsTest, ValuesKeepEveryByteThroughTheDatabase) {
  // A zero byte, UTF-8 and a byte that is no UTF-8 at all, in names and values.
  ASSERT_EQ(run("set_state('ascension', 'k\\0\\195\\169', 'v\\0\\195\\169\\255') "
                "set_state('fight', '\\255', '\\0')"),
            "ok:");
  EXPECT_EQ(state::getState(ref, "ascension", std::string("k\0\xC3\xA9", 4)),
            std::string("v\0\xC3\xA9\xFF", 5));
  // Read back from the state database, not from memory.
  session().stateVar.set(std::nullopt);
  {
    testing::CapturedStdout quiet;
    state::loadStateFromDatabase(ref);
  }
  EXPECT_EQ(run("local a = get_state('ascension', 'k\\0\\195\\169') "
                "local f = get_state('day', 'fight.\\255') "
                "return a == 'v\\0\\195\\169\\255', #a, f == '\\0'"),
            "ok:true|5|true");
}

TEST_F(StateFunctionsTest, ChatStateFile) {
  EXPECT_EQ(run("return get_character_name()", Level::kWhenever), "ok:Tester");
  EXPECT_EQ(run("return get_chat_state('a')", Level::kWhenever), "ok:");
  EXPECT_EQ(console_, "State file chat-Tester.state does not already exist.\n");
  EXPECT_FALSE(std::filesystem::exists(chatFile()));

  EXPECT_EQ(run("set_chat_state('b', '2') set_chat_state('a', '') "
                "return get_chat_state('a'), get_chat_state('b'), get_chat_state('never')",
                Level::kWhenever),
            "ok:|2|");
  // Keys in ascending order, the empty value kept.
  EXPECT_EQ(fileText(chatFile()), "fromList [(\"a\",\"\"),(\"b\",\"2\")]");

  EXPECT_EQ(run("set_chat_state('k\\0\\195\\169', 'v\\0\\255') "
                "local v = get_chat_state('k\\0\\195\\169') return v == 'v\\0\\255', #v",
                Level::kWhenever),
            "ok:true|3");
  EXPECT_EQ(run("set_chat_state('b', 3) return get_chat_state('b')", Level::kWhenever), "ok:3");

  EXPECT_EQ(run("return set_chat_state('a', nil)", Level::kWhenever),
            "err:bad argument #2 to '?' (string expected, got nil)");
  EXPECT_EQ(run("return get_chat_state()", Level::kWhenever),
            "err:bad argument #1 to '?' (string expected, got no value)");
  // A file that holds no printed map fails both calls and is left as it was.
  std::ofstream(chatFile(), std::ios::binary | std::ios::trunc) << "fromList [(\"a\"";
  for (const char* snippet : {"return get_chat_state('a')", "return set_chat_state('a', '1')"}) {
    SCOPED_TRACE(snippet);
    EXPECT_EQ(run(snippet, Level::kWhenever),
              "err:State file chat-Tester.state does not hold a printed map");
  }
  EXPECT_EQ(fileText(chatFile()), "fromList [(\"a\"");
  // Chat state is for chat scripts only.
  EXPECT_EQ(run("return get_chat_state, set_chat_state, get_character_name"), "ok:nil|nil|nil");
}

TEST_F(StateFunctionsTest, CharacterNamesThatCannotBeFileNamesAreRefused) {
  const std::vector<std::string> names = {"../evil", "..", ".", ".hidden", "a/b",
                                          std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    playAs(name);
    for (const char* snippet : {"return get_chat_state('a')", "return set_chat_state('a', '1')"}) {
      std::string result = run(snippet, Level::kWhenever);
      EXPECT_EQ(result.rfind("err:InternalError \"Character name not usable in a file name: ", 0),
                0u)
          << result;
    }
    EXPECT_EQ(console_, "");
  }
  // Nothing was written anywhere in the base directory but the state database.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("evil"), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().filename().string().rfind("chat-", 0), std::string::npos)
        << entry.path();
  }
  // An ordinary name with blanks and UTF-8 is used as it is.
  playAs("Sir \xC3\xA9mile");
  EXPECT_EQ(run("set_chat_state('a', '1') return get_chat_state('a')", Level::kWhenever), "ok:1");
  EXPECT_TRUE(std::filesystem::exists(chatFile("Sir \xC3\xA9mile")));
}

TEST_F(StateFunctionsTest, ChatUpdatesAtTheSameTimeAllLand) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  {
    testing::CapturedStdout quiet;  // the first reads find no file
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kRounds; ++i) {
          set_chat_state(ref, "k" + std::to_string(t) + "-" + std::to_string(i), "v");
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(get_chat_state(ref, "k" + std::to_string(t) + "-" + std::to_string(i)), "v");
    }
  }
}

}  // namespace
}  // namespace brassvane::bridge
