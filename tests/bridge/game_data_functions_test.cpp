// The game data functions over small cache files: the table each one builds, a
// missing and a damaged file with its report, the item lookups by id and by name
// with their session cache, and lookups of two scripts of a session at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/item_data_lookups.h"
#include "core/printed_form.h"
#include "script_functions_fixture.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::ScriptFunctionsFixture;
using Record = std::vector<std::pair<std::string, std::string>>;

// Binary mode keeps newlines and bytes such as \x01 exactly as given; an existing file is
// replaced.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Lets each test lay out its own cache files under cache/data before running script code against
// them.
class GameDataFunctionsTest : public ScriptFunctionsFixture {
 protected:
  GameDataFunctionsTest() { std::filesystem::create_directories("cache/data"); }

  template <typename T>
  static void writeValue(const std::string& file, const T& value) {
    // One trailing newline belongs to the format the readers accept. A bare "[]" is read as well,
    // but "[]\n\n" counts as damaged, as the tests below show.
    writeFile("cache/data/" + file, printedForm(value) + "\n");
  }

  // The fixed parameter type lets tests pass nested brace lists, from which the template could not
  // deduce T.
  static void writeItems(const std::vector<Record>& items) { writeValue("items", items); }
};

TEST_F(GameDataFunctionsTest, EachFunctionBuildsItsTable) {
  writeValue("semirares", std::vector<std::string>{"All The Rave", "caf\xe9"});
  // The first record repeats "name": the later value wins, so the table shows "ghost 2".
  writeValue("faxbot-monsterlist",
             std::vector<Record>{{{"name", "ghost"}, {"command", "g"}, {"name", "ghost 2"}},
                                 {{"name", "bat"}}});
  // Items become keys with the value true, so the repeated 641 appears once, and the negative -5
  // is kept as a key.
  writeValue("pulverize-groups",
             std::vector<std::pair<std::string, std::vector<long long>>>{
                 {"twinkly", {641, 642, 641}}, {"empty", {}}, {"hot", {-5}}});
  // Each "spoilers" value is itself a printed list inside a text, so it is parsed a second time.
  // Choice 12 comes twice and the later record replaces the first, leaving only "later"; choice 7
  // shows that the order of the fields is free and that others are ignored.
  writeValue("choice-spoilers",
             std::vector<Record>{
                 {{"choice number", "12"}, {"spoilers", printedForm(std::vector<std::string>{"a", "b"})}},
                 {{"spoilers", "[]"}, {"other", "x"}, {"choice number", "7"}},
                 {{"choice number", "12"}, {"spoilers", "[\"later\"]"}}});
  // Recipes come back as raw text without parsing, so content that is no printed value must pass
  // through unchanged.
  writeFile("cache/data/recipes", "not \"printed\" at all\n\x01");

  struct Case {
    std::string function;
    std::string args;
    std::string expected;  // dump of the result
  };
  // Expected twice, the second time for a call with stray arguments, which must change nothing.
  const std::string monsters = "{[1]={command=\"g\",name=\"ghost 2\"},[2]={name=\"bat\"}}";
  const std::vector<Case> cases = {
      {"get_semirare_encounters", "", "{[1]=\"All The Rave\",[2]=\"caf\xe9\"}"},
      {"get_faxbot_monsterlist", "", monsters},
      {"get_faxbot_monsterlist", "5, 'x'", monsters},
      {"get_pulverize_groups", "",
       "{[1]={items={[641]=true,[642]=true},label=\"twinkly\"},[2]={items={},label=\"empty\"},"
       "[3]={items={[-5]=true},label=\"hot\"}}"},
      {"get_fallback_choicespoilers", "", "{[7]={},[12]={[1]=\"later\"}}"},
      {"get_recipes", "", "\"not \\\"printed\\\" at all\\\n\x01\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(run("return dump(" + c.function + "(" + c.args + "))"), c.expected);
    EXPECT_EQ(console_, "");
  }
  std::vector<std::string> lines = newLuaLogLines();
  // Each successful call leaves one timing line, in call order, ending in the function's name.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("ms] " + cases[i].function)) << lines[i];
  }
}

TEST_F(GameDataFunctionsTest, EmptyListsGiveEmptyTables) {
  // An empty list is valid data, unlike a file with no content, which the damaged cases below
  // expect to fail.
  for (const char* file : {"semirares", "faxbot-monsterlist", "pulverize-groups", "choice-spoilers"}) {
    writeFile(std::string("cache/data/") + file, "[]");
  }
  EXPECT_EQ(run("return dump(get_semirare_encounters()) .. dump(get_faxbot_monsterlist()) .. "
                "dump(get_pulverize_groups()) .. dump(get_fallback_choicespoilers())"),
            "{}{}{}{}");
}

TEST_F(GameDataFunctionsTest, MissingAndDamagedFiles) {
  struct Case {
    std::string function;
    std::string file;
    std::string contents;  // "" with missing: no file
    bool missing;
    std::string error;
    std::string report;  // the console lines before the guard's line
  };
  const std::string damaged = "=== ERROR ===\nError reading data file: cache/data/";
  const std::vector<Case> cases = {
      {"get_semirare_encounters", "semirares", "", true,
       "openFile: cache/data/semirares: No such file or directory", ""},
      {"get_recipes", "recipes", "", true, "openFile: cache/data/recipes: No such file or directory",
       ""},
      {"get_semirare_encounters", "semirares", "[\"a\",", false,
       "InternalError \"Failed to read data file: cache/data/semirares\"",
       damaged + "semirares\n[\"a\",\n=== ERROR ===\n"},
      {"get_faxbot_monsterlist", "faxbot-monsterlist", "", false,
       "InternalError \"Failed to read data file: cache/data/faxbot-monsterlist\"",
       damaged + "faxbot-monsterlist\n\n=== ERROR ===\n"},
      {"get_pulverize_groups", "pulverize-groups", "[(\"big\",[2147483648])]", false,
       "InternalError \"Failed to read data file: cache/data/pulverize-groups\"",
       damaged + "pulverize-groups\n[(\"big\",[2147483648])]\n=== ERROR ===\n"},
      {"get_semirare_encounters", "semirares", "[]\n\n", false,
       "InternalError \"Failed to read data file: cache/data/semirares\"",
       damaged + "semirares\n[]\n\n\n=== ERROR ===\n"},
      {"get_fallback_choicespoilers", "choice-spoilers",
       "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")],[(\"spoilers\",\"[]\")]]", false,
       "InternalError \"Invalid choice spoiler, id: [(\\\"spoilers\\\",\\\"[]\\\")]\"", ""},
      {"get_fallback_choicespoilers", "choice-spoilers",
       "[[(\"choice number\",\"x1\"),(\"spoilers\",\"[]\")]]", false,
       "InternalError \"Invalid choice spoiler, id: [(\\\"choice number\\\",\\\"x1\\\"),"
       "(\\\"spoilers\\\",\\\"[]\\\")]\"",
       ""},
      {"get_fallback_choicespoilers", "choice-spoilers",
       "[[(\"choice number\",\"1\"),(\"spoilers\",\"[\")]]", false,
       "InternalError \"Invalid choice spoiler, id: [(\\\"choice number\\\",\\\"1\\\"),"
       "(\\\"spoilers\\\",\\\"[\\\")]\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + " " + c.contents);
    std::filesystem::remove("cache/data/" + c.file);
    if (!c.missing) writeFile("cache/data/" + c.file, c.contents);
    newLuaLogLines();
    EXPECT_EQ(run("return " + c.function + "()"), "error: " + c.error);
    // Typed functions (get_recipes) raise without a console line of their own.
    std::string guard_line =
        c.function == "get_recipes" ? "" : "lua.nv error in " + c.function + ": " + c.error + "\n";
    EXPECT_EQ(console_, c.report + guard_line);
    EXPECT_TRUE(newLuaLogLines().empty());
  }
}

TEST_F(GameDataFunctionsTest, ItemLookups) {
  // Ids are compared as numbers: "007" is 7 and replaces the earlier item 7, which can still be
  // found by its name "42". Of two items named "bottle" the later wins by name, while 42 still
  // finds the first by id. The third record repeats "name": it is looked up under the first value,
  // "seven", but the table built from it shows the last, "ignored".
  writeItems({{{"id", "42"}, {"name", "bottle"}, {"fullness", "1"}},
              {{"id", "7"}, {"name", "42"}},
              {{"id", "007"}, {"name", "seven"}, {"name", "ignored"}},
              {{"id", "9"}, {"name", "bottle"}, {"note", "later \xe9"}}});
  struct Case {
    std::string call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"get_item_data_by_id(42)", "{fullness=\"1\",id=\"42\",name=\"bottle\"}"},
      {"get_item_data_by_id('42')", "{fullness=\"1\",id=\"42\",name=\"bottle\"}"},
      {"get_item_data_by_id(7)", "{id=\"007\",name=\"ignored\"}"},
      {"get_item_data_by_id(6.5)", "nil"},  // rounds to 6: no such item
      {"get_item_data_by_id(1000)", "nil"},
      {"get_item_data_by_name('bottle')", "{id=\"9\",name=\"bottle\",note=\"later \xe9\"}"},
      {"get_item_data_by_name(42)", "{id=\"7\",name=\"42\"}"},
      {"get_item_data_by_name('seven')", "{id=\"007\",name=\"ignored\"}"},
      {"get_item_data_by_name('ignored')", "nil"},
      {"get_item_data_by_name('Bottle')", "nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run("return dump(" + c.call + ")"), c.expected);
    EXPECT_EQ(console_, "");
  }
  // dump prints nil for an absent item, but the function returns no value at all, which only the
  // count of results reveals.
  EXPECT_EQ(run("return select('#', get_item_data_by_id(1000))"), "0");
  EXPECT_EQ(run("return select('#', get_item_data_by_name('bottle'))"), "1");
}

TEST_F(GameDataFunctionsTest, BadArgumentsGiveNoValueAndReadNothing) {
  // No items file: a lookup that reads it would fail.
  for (const char* call : {"get_item_data_by_name()", "get_item_data_by_name(nil)",
                           "get_item_data_by_name({})", "get_item_data_by_id('x')",
                           "get_item_data_by_id()", "get_item_data_by_id(true)"}) {
    SCOPED_TRACE(call);
    // A count of 0 also shows that no load was tried, since the missing file would have turned the
    // result into an error text.
    EXPECT_EQ(run(std::string("return select('#', ") + call + ")"), "0");
    EXPECT_EQ(console_, "");
  }
  EXPECT_EQ(session().itemDataCache.get(), nullptr);
}

TEST_F(GameDataFunctionsTest, TheSessionKeepsItsItemDataAndAFailedLoadIsRetried) {
  // The list is cut off before its closing brackets, so parsing fails.
  writeFile("cache/data/items", "[[(\"id\",\"1\")");
  const std::string failed =
      "error: InternalError \"Failed to read data file: cache/data/items\"";
  EXPECT_EQ(run("return get_item_data_by_id(1)"), failed);
  // The same failure again means that nothing was cached from the first attempt; the console check
  // below confirms that the file was read and reported anew.
  EXPECT_EQ(run("return get_item_data_by_id(1)"), failed);
  EXPECT_NE(console_.find("=== ERROR ==="), std::string::npos) << "reported again";

  writeItems({{{"id", "1"}, {"name", "old"}}});
  EXPECT_EQ(run("return get_item_data_by_id(1).name"), "old");
  writeItems({{{"id", "1"}, {"name", "new"}}});
  // The file already says "new", but the session holds the data of its first successful load.
  EXPECT_EQ(run("return get_item_data_by_id(1).name"), "old");
  // The name lookup draws on the same held data: in the file on disk no item is called "old" any
  // more.
  EXPECT_EQ(run("return get_item_data_by_name('old').id"), "1");

  // A new session reads the file as it is now.
  session().itemDataCache.set(nullptr);
  EXPECT_EQ(run("return get_item_data_by_id(1).name"), "new");
}

TEST_F(GameDataFunctionsTest, AnItemWithoutItsKeyFailsEveryLookupOfThatKind) {
  // Two records lack a usable id, "no id" and "x3". The error names the first of them in file
  // order.
  writeItems({{{"id", "1"}, {"name", "one"}}, {{"name", "no id"}}, {{"id", "x3"}, {"name", "x"}}});
  const std::string failure =
      "error: InternalError \"Invalid item data, id: [(\\\"name\\\",\\\"no id\\\")]\"";
  EXPECT_EQ(run("return get_item_data_by_id(1)"), failure);
  // Neither the good item 1 nor the absent id 2 gets an answer: one bad record fails the lookup
  // whatever id is asked for, and the second call fails like the first.
  EXPECT_EQ(run("return get_item_data_by_id(2)"), failure);
  // substr(7) drops the "error: " prefix, which the console line does not carry.
  EXPECT_EQ(console_, "lua.nv error in get_item_data_by_id: " + failure.substr(7) + "\n");
  // The name lookup does not need ids.
  EXPECT_EQ(run("return get_item_data_by_name('one').id"), "1");

  // Empties the session's cache, without which the items written next would never be read.
  session().itemDataCache.set(nullptr);
  writeItems({{{"id", "1"}, {"name", "one"}}, {{"id", "2"}}});
  // The reverse case: an item without a name leaves id lookups working and fails those by name.
  EXPECT_EQ(run("return get_item_data_by_id(2).id"), "2");
  const std::string no_name = "error: InternalError \"Invalid item data, name: [(\\\"id\\\",\\\"2\\\")]\"";
  EXPECT_EQ(run("return get_item_data_by_name('one')"), no_name);
  EXPECT_EQ(run("return get_item_data_by_name('one')"), no_name);
}

TEST_F(GameDataFunctionsTest, ScriptsOfOneSessionAskingAtOnceShareOneLoad) {
  std::vector<Record> items;
  // A long list makes the load take longer, so that the threads are more likely to meet while it
  // is under way.
  for (int i = 0; i < 5000; ++i) {
    items.push_back({{"id", std::to_string(i)}, {"name", "item " + std::to_string(i)}});
  }
  writeItems(items);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const ItemDataLookups>> seen(kThreads);
  std::vector<std::string> names(kThreads);
  // Holds every thread until all eight have arrived, so that they ask for the data together.
  std::latch start(kThreads);
  {
    // The inner block matters: jthread joins when destroyed, so both vectors are complete before
    // the checks below read them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread writes only its own slot of the presized vectors, so the slots need no lock.
        // The pointer kept there also keeps the records alive while they are used.
        seen[t] = getItemDataLookups(ref);
        const ItemRecord* by_id = seen[t]->lookupById(4000 + t);
        const ItemRecord* by_name = seen[t]->lookupByName("item " + std::to_string(t));
        // Fields keep their written order, so index 1 is the name and index 0 the id. Thread 3
        // looks up id 4003 and the name "item 3", which gives "item 4003|3".
        names[t] = (by_id ? (*by_id)[1].second : "none") + "|" + (by_name ? (*by_name)[0].second : "none");
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    // Compares pointers, not contents: equal data from separate loads would fail here.
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(names[t], "item " + std::to_string(4000 + t) + "|" + std::to_string(t));
  }
}

}  // namespace
}  // namespace brassvane::bridge
