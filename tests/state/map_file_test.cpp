/*
 * Checks how a string map is stored as a text file in the state directory: written, read back and
 * updated under contention. Most tests compare both the map that is read and the exact bytes on
 * disk, using the fixture's helpers to bypass the code under test.
 */
#include "state/map_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/character_file_name.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace brassvane::state {
namespace {

using brassvane::testing::ScopedEnv;
using brassvane::testing::TempDir;

class MapFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return directoryForKind("state") + name; }
  std::string contents(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& name, const std::string& text) {
    // An output stream does not create missing directories, and the file would silently not be
    // written.
    std::filesystem::create_directories(directoryForKind("state"));
    std::ofstream(path(name), std::ios::binary) << text;
  }

  TempDir dir_;
  ScopedEnv env_{"BRASSVANE_DIRECTORY", dir_.path().c_str()};
};

TEST_F(MapFileTest, MapsRoundTripAndTheFileIsAscii) {
  // The explicit length 12 keeps the text after the zero byte, which a plain C string would cut
  // off. The literal "9\xe9" "1" is split so that the hex escape does not swallow the digit 1.
  const std::vector<StateMap> maps = {
      {},
      {{"a", "1"}, {"b", "2"}},
      {{"quote\"", "back\\slash"}, {"line\nfeed", "tab\tcr\r"}},
      {{"h\xc3\xa9ro", std::string("\xff\x80\x01 zero\0end", 12)}, {"\x7f", "9\xe9" "1"}},
      {{"", ""}},
  };
  for (const StateMap& map : maps) {
    SCOPED_TRACE(printedForm(map));
    writeMapToFile("chat-Hero.state", map);
    EXPECT_EQ(readMapFromFile("chat-Hero.state"), map);
    // Read as unsigned char, because bytes above 127 could be negative as plain char and pass the
    // comparison.
    for (unsigned char c : contents("chat-Hero.state")) EXPECT_LT(c, 128);
  }
  writeMapToFile("chat-Hero.state", {});
  EXPECT_EQ(contents("chat-Hero.state"), "fromList []");
  writeMapToFile("chat-Hero.state", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(contents("chat-Hero.state"), R"(fromList [("a","1"),("b","2")])");
}

TEST_F(MapFileTest, AMissingFileIsTheEmptyMapAndIsNotCreated) {
  ::testing::internal::CaptureStdout();
  StateMap map = readMapFromFile("chat-Hero.state");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "State file chat-Hero.state does not already exist.\n");
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(std::filesystem::exists(path("chat-Hero.state")));
}

TEST_F(MapFileTest, FileTextsThatReadAndThatDoNot) {
  struct Row {
    std::string text;
    std::optional<StateMap> map;
  };
  // Leading spaces and one final newline are accepted; a space before that newline or a second
  // newline is not. An empty file is an error, whereas a missing one reads as an empty map.
  const std::vector<Row> rows = {
      {"fromList [(\"a\",\"1\")]\n", StateMap{{"a", "1"}}},
      {"  fromList []", StateMap{}},
      {"", std::nullopt},
      {"fromList [] \n", std::nullopt},
      {"fromList []\n\n", std::nullopt},
      {"[(\"a\",\"1\")]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    put("m.state", row.text);
    if (row.map) {
      EXPECT_EQ(readMapFromFile("m.state"), *row.map);
    } else {
      EXPECT_ANY_THROW(readMapFromFile("m.state"));
      EXPECT_EQ(contents("m.state"), row.text) << "the file is left as it was";
    }
  }
}

TEST_F(MapFileTest, ConcurrentUpdatesAllLand) {
  constexpr int kThreads = 8;
  constexpr int kUpdates = 25;
  ::testing::internal::CaptureStdout();
  {
    // The enclosing block ends by joining the threads, so the file is read only after the last
    // update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kUpdates; ++i) {
          updateMapFile("chat-Hero.state", [&](StateMap& m) {
            // Every key is unique, so an update overwritten by another thread would leave fewer
            // than 8 * 25 = 200 entries.
            m[std::to_string(t) + "-" + std::to_string(i)] = "x";
          });
        }
      });
    }
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readMapFromFile("chat-Hero.state").size(), size_t{kThreads * kUpdates});
}

TEST_F(MapFileTest, ChatFileNamesAreGuarded) {
  EXPECT_EQ(chatStateFileName("Sir Hero"), "chat-Sir Hero.state");
  // A name with a path in it is refused rather than turned into a file name.
  EXPECT_THROW(chatStateFileName("../x"), InternalError);
}

}  // namespace
}  // namespace brassvane::state
