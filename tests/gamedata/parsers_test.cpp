// The parsers of the data files, against small fixture texts.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/printed_form.h"
#include "gamedata/choice_spoilers.h"
#include "gamedata/data_sources.h"
#include "gamedata/items.h"
#include "gamedata/monster_list.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/recipes.h"
#include "gamedata/version_texts.h"

namespace brassvane::gamedata {
namespace {

using Rows = std::vector<Row>;

// The first line is dropped unread, even when it looks like data. A comment needs its # in the
// first column: after a space or a tab the line is a row. Empty fields stay, and so does a
// carriage return at the end of the last field, which the row parsers below then have to deal
// with.
TEST(DataFileRowsTest, HeaderCommentsEmptyLinesAndTabs) {
  struct Case {
    std::string text;
    Rows rows;
  } cases[] = {
      {"1\tlooks\tlike\tdata\n2\tx\n", {{"2", "x"}}},
      {"header\n# comment\n\n #kept\n\t#kept too\nlast", {{" #kept"}, {"", "#kept too"}, {"last"}}},
      {"header\na\t\tb\na\t\n", {{"a", "", "b"}, {"a", ""}}},
      {"header\r\nname\t2\r\n", {{"name", "2\r"}}},
      {"only a header", {}},
      {"header\n\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dataFileRows(c.text, "f.txt"), c.rows);
  }
  // A text with only a header gives no rows, but an empty text has no header line to drop and
  // throws.
  EXPECT_THROW(dataFileRows("", "f.txt"), std::exception);
}

// A description row needs at least four fields: the number is the first, the name the fourth, and
// further ones are ignored. The number may have a leading space or a final newline but no trailing
// space, and it may be longer than a built-in integer can hold.
TEST(ItemsTest, RowRules) {
  struct Case {
    Row row;
    std::optional<std::string> number;
    std::string name;
  } descs[] = {
      {{"1234", "desc", "x", "Boris's Helm"}, "1234", "Boris's Helm"},
      {{"-7", "", "", "negative", "extra"}, "-7", "negative"},
      {{" 12\n", "", "", "spaced"}, "12", "spaced"},
      {{"123456789012345678901234567890", "", "", "huge"}, "123456789012345678901234567890", "huge"},
      {{"1234", "desc", "Boris's Helm"}, std::nullopt, ""},
      {{"12a", "d", "x", "letters"}, std::nullopt, ""},
      {{"12 ", "d", "x", "trailing space"}, std::nullopt, ""},
      {{"", "d", "x", "empty"}, std::nullopt, ""},
  };
  for (const auto& c : descs) {
    SCOPED_TRACE(c.row[0]);
    auto d = parseItemDescriptionRow(c.row);
    // An assertion that ends the test, because the code below reads c.number whenever a
    // description came back.
    ASSERT_EQ(d.has_value(), c.number.has_value());
    if (d) {
      EXPECT_EQ(d->number.text(), *c.number);
      EXPECT_EQ(d->name, c.name);
    }
  }
  // Amount names are lowered as Latin-1 text: C0 becomes E0 and DE becomes FE, while D7 and DF,
  // which have no lower case there, stay. A third field is ignored, but the carriage return in
  // "2\r" makes the amount unreadable and the row is refused.
  struct AmountCase {
    Row row;
    std::optional<std::pair<std::string, long long>> amount;
  } amounts[] = {
      {{"Hot Wings", "3", "more"}, std::make_pair("hot wings", 3LL)},
      {{"\xC0\xD7\xDE\xDF", "1"}, std::make_pair("\xE0\xD7\xFE\xDF", 1LL)},
      {{"wine", "2\r"}, std::nullopt},
      {{"wine"}, std::nullopt},
      {{"wine", "two"}, std::nullopt},
  };
  for (const auto& c : amounts) {
    SCOPED_TRACE(c.row[0]);
    EXPECT_EQ(parseAmountRow(c.row), c.amount);
  }
}

// Table names are in lower case, as parseAmountRow gives them, so the item name is lowered for the
// lookup while the record keeps its own spelling.
TEST(ItemsTest, RecordsTakeTheFirstAmountOfEachTableIgnoringCase) {
  std::vector<ItemDescription> descs = {{WholeNumber(1), "Hot Wings"},
                                        {WholeNumber(2), "plain thing"},
                                        {WholeNumber(3), "Hot Wings"},
                                        {WholeNumber(-4), "BOOZE"}};
  // The second entry for the same name must lose: both items called Hot Wings get fullness 3, not
  // 9.
  AmountTable fullness = {{"hot wings", 3}, {"hot wings", 9}};
  AmountTable inebriety = {{"booze", 4}};
  AmountTable spleen = {{"hot wings", 1}, {"booze", 2}};
  // An item missing from a table gets no field for it rather than a zero. BOOZE is found in the
  // last two tables, so it has drunkenness 4 and spleen 2 but no fullness.
  std::vector<TextRecord> expected = {
      {{"name", "Hot Wings"}, {"id", "1"}, {"fullness", "3"}, {"spleen", "1"}},
      {{"name", "plain thing"}, {"id", "2"}},
      {{"name", "Hot Wings"}, {"id", "3"}, {"fullness", "3"}, {"spleen", "1"}},
      {{"name", "BOOZE"}, {"id", "-4"}, {"drunkenness", "4"}, {"spleen", "2"}},
  };
  EXPECT_EQ(buildItemList(descs, fullness, inebriety, spleen), expected);
}

// The list passes only if both names are present in their exact case. A lower-case helm neither
// stands in for the real one nor spoils a list that has it.
TEST(ItemsTest, PlausibilityCheckAndReport) {
  TextRecord blueprints = {{"name", "Orcish Frat House blueprints"}, {"id", "1"}};
  TextRecord helm = {{"name", "Boris's Helm"}, {"id", "2"}};
  TextRecord lower_helm = {{"name", "boris's helm"}, {"id", "3"}};
  struct Case {
    std::vector<TextRecord> items;
    bool passes;
  } cases[] = {
      {{blueprints, helm}, true},
      {{helm, lower_helm, blueprints}, true},
      {{blueprints, lower_helm}, false},
      {{helm}, false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(itemListPasses(cases[i].items), cases[i].passes);
  }
  // The banner is repeated after the data, and the whole list stands on one line in its printed
  // form.
  std::vector<std::string> expected = {
      "  ---   ",
      "Error parsing item names!",
      "  ---   ",
      "  1 items, data:",
      "      [[(\"name\",\"Boris's Helm\"),(\"id\",\"2\")]]",
      "  ---   ",
      "Error parsing item names!",
      "  ---   ",
  };
  EXPECT_EQ(itemCheckReport({helm}), expected);
}

// The second field picks the recipe type, in upper case only. Cocktail codes take any number of
// ingredients, even none, and number them from 1; still codes take exactly one.
TEST(RecipesTest, RowRule) {
  struct Case {
    Row row;
    // Ingredients are stored as text already in printed form, so printing the recipe escapes them
    // again: lime is stored with its quotes, and those quotes come out with backslashes.
    std::optional<std::string> printed;  // printed form of the recipe
  } cases[] = {
      {{"drink", "MIX", "lime", "rum", "ice"},
       R"(("drink",[("type","cocktailcrafting"),("ingredients","[(1,\"lime\"),(2,\"rum\"),(3,\"ice\")]")]))"},
      {{"bare", "ACOCK"}, R"(("bare",[("type","cocktailcrafting"),("ingredients","[]")]))"},
      {{"tab", "SCOCK", "a", ""},
       R"(("tab",[("type","cocktailcrafting"),("ingredients","[(1,\"a\"),(2,\"\")]")]))"},
      {{"spirit", "BSTILL", "lime"}, R"(("spirit",[("type","still"),("ingredient","\"lime\"")]))"},
      {{"cr", "MSTILL", "rum\r"}, R"(("cr",[("type","still"),("ingredient","\"rum\\r\"")]))"},
      {{"two", "MSTILL", "a", "b"}, std::nullopt},
      {{"none", "BSTILL"}, std::nullopt},
      {{"lower", "acock", "a"}, std::nullopt},
      {{"other", "SMITH", "a"}, std::nullopt},
      {{"alone"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row[0]);
    auto recipe = parseRecipeRow(c.row);
    ASSERT_EQ(recipe.has_value(), c.printed.has_value());
    if (recipe) {
      EXPECT_EQ(printedForm(*recipe), *c.printed);
    }
  }
}

// Spacing, a trailing comma and a carriage return are tolerated, and repeated names are kept. The
// match is greedy and gives one name per line, so two entries on one line yield everything from
// the first opening quote to the last closing one.
TEST(SemiraresTest, NamesFromMatchingLines) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"x\n    { \"All The Rave\", SEMIRARE },\ny", {"All The Rave"}},
      {"{\"A\",SEMIRARE}\n{ \"A\",  SEMIRARE  }\r\n", {"A", "A"}},
      {"{ \"a\", SEMIRARE } { \"b\", SEMIRARE }", {"a\", SEMIRARE } { \"b"}},
      {"{ \"a\", NORMAL }\n{ 'a', SEMIRARE }\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSemirares(c.text), c.names);
  }
}

// Reading starts after the line with the variable and stops at the closing line, so 1 and 18 are
// left out. The first text of a record is dropped and the rest are its spoilers: 13 has one text
// and gets an empty list. Records 14, 15 and 16 are skipped for having no text, single quotes and
// no comma after the bracket. The repeated 12 gives a second record.
TEST(ChoiceSpoilersTest, RecordsInsideTheBlock) {
  const std::string text =
      "1:[\"before\", \"block\"],\n"
      "var advOptions = {\n"
      "  12:[\"Choice\", \"first\", \"second\", \"third\"],\n"
      "  13:[\"Only\"],\n"
      "  14:[],\n"
      "  15:['single', 'quoted'],\n"
      "  16:[\"no comma\"]\n"
      "  17:[\"a \\\"q\\\"\", \"b\"],   // trailing\n"
      "  12:[\"Again\", \"x\"],\n"
      "};\n"
      "  18:[\"after\", \"block\"],\n";
  std::vector<TextRecord> expected = {
      {{"choice number", "12"}, {"spoilers", R"(["first","second","third"])"}},
      {{"choice number", "13"}, {"spoilers", "[]"}},
      {{"choice number", "17"}, {"spoilers", R"(["b"])"}},
      {{"choice number", "12"}, {"spoilers", R"(["x"])"}},
  };
  EXPECT_EQ(parseChoiceSpoilers(text), expected);
  EXPECT_EQ(printedForm(expected[0]),
            R"([("choice number","12"),("spoilers","[\"first\",\"second\",\"third\"]")])");

  EXPECT_TRUE(parseChoiceSpoilers("12:[\"a\", \"b\"],\n").empty());
  // The opening line also closes the block here, so neither the record on it nor the one after it
  // is read.
  EXPECT_TRUE(parseChoiceSpoilers("var advOptions = { 1:[\"a\",\"b\"], };\n2:[\"a\",\"b\"],").empty());
  // A block that is never closed runs to the end of the text.
  EXPECT_EQ(parseChoiceSpoilers("var advOptions\n3:[\"a\",\"b\"],").size(), 1u);
}

// Lines of a block are joined before parsing, so "1" and "5:[0,3]" make item 15. Only the first
// index of an item counts: 11:[2,0] goes to B and not to A. Index 5 names no group, so 13 is
// dropped.
TEST(PulverizeGroupsTest, GroupsFromTheThreeVariables) {
  const std::string text =
      "var groupNames = [\"A\", \"Worthless\", \"B\"];\n"
      "var worthless = {99:1, 98:1,\n"
      "12:15, 9\n"
      "7:1,\n"
      "});\n"
      "var groupList = ({ 10:[0], 11:[2,0],\n"
      "12:[1], 13:[5],\n"
      "1\n"
      "5:[0,3], 10:[0]\n"
      "});\n";
  // Repeats stay, in text order: A has 10 twice. Worthless starts with 12 from groupList, followed
  // by the four keys of the worthless variable, whose values are ignored.
  std::vector<PulverizeGroup> expected = {
      {"A", {10, 15, 10}}, {"Worthless", {12, 99, 98, 12, 97}}, {"B", {11}}};
  EXPECT_EQ(parsePulverizeGroups(text), expected);
  EXPECT_EQ(printedForm(expected), R"([("A",[10,15,10]),("Worthless",[12,99,98,12,97]),("B",[11])])");

  // A marker line that itself holds "});" gives an empty block.
  std::vector<PulverizeGroup> empty_block = {{"A", {}}};
  EXPECT_EQ(parsePulverizeGroups("var groupNames = [\"A\"];\nvar groupList = {1:[0]});\n"),
            empty_block);

  // An empty pair of quotes is no name: the scan goes on from its second quote.
  std::vector<PulverizeGroup> odd = {{", ", {}}};
  // The second quote opens a name that ends at the quote before C, giving a comma and a space.
  // After C only one quote is left, so no further name follows.
  EXPECT_EQ(parsePulverizeGroups("var groupNames = [\"\", \"C\"];"), odd);
}

// Group names must be declared exactly once, an item needs a first index, and item numbers must
// fit a signed 32-bit integer.
TEST(PulverizeGroupsTest, Errors) {
  const std::string names = "var groupNames = [\"A\"];\n";
  struct Case {
    std::string text;
    std::string message;  // start of what()
  } cases[] = {
      {names + "var groupList = {14:[,1]\n});", "InternalError \"Error parsing pulverize data\""},
      {"var groupList = {1:[0]\n});", "InternalError \"Error parsing pulverize data: expected one"},
      {names + names, "InternalError \"Error parsing pulverize data: expected one"},
      {names + "var groupList = {2147483648:[0]\n});", "InternalError \"Error parsing pulverize data: item number 2147483648"},
      {names + "var worthless = {99999999999999999999:1\n});", "InternalError \"Error parsing pulverize data: item number 9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parsePulverizeGroups(c.text);
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
      // Only the start is compared, so the rest of the message may change freely.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
  // The largest number that still fits, one below the refused 2147483648.
  std::vector<PulverizeGroup> biggest = {{"A", {2147483647}}};
  EXPECT_EQ(parsePulverizeGroups(names + "var groupList = {2147483647:[0]\n});"), biggest);
}

// A marker counts only as a whole line: a leading space or a carriage return hides it, and the
// block is not seen. Lines inside a block are joined without their newlines, entities such as
// &amp; stay undecoded, and an empty category is kept. A second opening marker discards what was
// gathered, so "lost" vanishes.
TEST(MonsterListTest, BlocksAndElements) {
  auto block = [](std::string name, std::string command, std::string category, std::string desc) {
    return "<monsterdata>\n<actual_name>" + name + "</actual_name>\n<command>" + command +
           "</command>\n<category>" + category + "</category>\n<name>" + desc + "</name>\n</monsterdata>\n";
  };
  auto monster = [](std::string name, std::string command, std::string category, std::string desc) {
    return TextRecord{{"name", name}, {"command", command}, {"category", category}, {"description", desc}};
  };
  struct Case {
    std::string text;
    std::vector<TextRecord> monsters;
  } cases[] = {
      {"<?xml?>\n<faxbot>\n" + block("Blooper", "blooper", "Misc", "a &amp; b") + "between\n" +
           block("Knob", "knob", "", "Knob Goblin") + "</faxbot>",
       {monster("Blooper", "blooper", "Misc", "a &amp; b"), monster("Knob", "knob", "", "Knob Goblin")}},
      {"<monsterdata>\n<actual_name>Split\n Name</actual_name><command>c</command>\n"
       "<category>k</category><name>d</name>\n</monsterdata>",
       {monster("Split Name", "c", "k", "d")}},
      {"<monsterdata>\n<actual_name>lost</actual_name>\n" + block("Second", "s", "k", "d"),
       {monster("Second", "s", "k", "d")}},
      {" <monsterdata>\n<actual_name>a</actual_name>\n </monsterdata>\n", {}},
      {"<monsterdata>\r\n<actual_name>a</actual_name>\r\n</monsterdata>\r\n", {}},
      {"no blocks at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMonsterList(c.text), c.monsters);
  }
  // A block that is found must hold each element once, with no < in its text, or the whole parse
  // throws. The second text cuts after 14 characters, the opening line with its newline, to insert
  // an extra name element. The last one has closing lines without an opening one.
  const std::string bad[] = {
      "<monsterdata>\n<actual_name>a</actual_name><command>c</command><category>k</category>\n</monsterdata>",
      block("a", "c", "k", "d").substr(0, 14) + "<name>x</name>\n" + block("a", "c", "k", "d").substr(14),
      "<monsterdata>\n<actual_name>a<b</actual_name><command>c</command><category>k</category><name>d</name>\n</monsterdata>",
      "<actual_name>a</actual_name><command>c</command><category>k</category><name>d</name>\n</monsterdata>\n"
      "</monsterdata>",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseMonsterList(text), InternalError);
  }
}

// Whitespace is removed everywhere, including the Latin-1 no-break space A0, before the rest is
// judged. What remains must be 1 to 100 characters long; an underscore, a markup sign or an
// accented letter turns the whole text into "?", so an error page never passes for a version.
TEST(VersionTextTest, BodiesToVersionTexts) {
  struct Case {
    std::string body;
    std::string version;
  } cases[] = {
      {"3.0-release-candidate-3\n", "3.0-release-candidate-3"},
      {" 3.1 - beta\t2\r\n\xA0", "3.1-beta2"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), "?"},
      {"<html><body>404 Not Found</body></html>", "?"},
      {" \n\t ", "?"},
      {"", "?"},
      {"3.0_rc", "?"},
      {"3.0\xE9", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(versionTextOf(c.body), c.version);
  }
  // Pins the program's own version text, so this line has to change together with it.
  EXPECT_EQ(currentVersionText(), "3.0-release-candidate-3");
}

}  // namespace
}  // namespace brassvane::gamedata
