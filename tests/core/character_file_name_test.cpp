/*
 * Checks the functions that turn a character name into a file name. Names that are empty, begin
 * with a dot, or contain a slash or a zero byte raise InternalError, and the other names go into
 * the file name unchanged.
 */
#include "core/character_file_name.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace brassvane {
namespace {

TEST(CharacterFileName, RefusesNamesThatLeaveOrHideTheFile) {
  // The explicit length 3 keeps the zero byte; without it the string would end after "a".
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string(".hidden"),
        std::string("a/b"), std::string("/abs"), std::string("a\0b", 3), std::string("..%2f")}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(characterFileName(name), InternalError);
    EXPECT_THROW(stateDatabaseFileName(name), InternalError);
    EXPECT_THROW(runLogFileName(name, 1), InternalError);
    EXPECT_THROW(chatStateFileName(name), InternalError);
  }
}

TEST(CharacterFileName, KeepsEveryOtherNameUnchanged) {
  for (const char* name : {"Hero", "Sir Hero", "a..b", "x.", "h\xc3\xa9ro", "back\\slash"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(characterFileName(name), name);
  }
  EXPECT_EQ(stateDatabaseFileName("Hero"), "character-Hero.state.sqlite3");
  EXPECT_EQ(runLogFileName("Hero", 12), "Hero-12.ascension-log.sqlite3");
  EXPECT_EQ(chatStateFileName("Hero"), "chat-Hero.state");
}

}  // namespace
}  // namespace brassvane
