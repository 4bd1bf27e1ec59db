/*
 * Checks how settings read from the environment become directories and file paths.
 * BRASSVANE_DIRECTORY gives the base and HOME serves when it is unset; the kind then selects the
 * subdirectory, which is created on the way. The fixture changes the working directory of the
 * whole process, so relative bases stay inside a temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace brassvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the test in a fresh working directory, so that relative bases land in it.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : old_cwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  // This body runs before the members are destroyed, so the process has left dir_ by the time it
  // goes.
  ~SettingsTest() override { fs::current_path(old_cwd_); }

  TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(SettingsTest, EnvironmentValues) {
  ScopedEnv set("BRASSVANE_TEST_VALUE", "a b");
  ScopedEnv empty("BRASSVANE_TEST_EMPTY", "");
  ScopedEnv unset("BRASSVANE_TEST_UNSET", nullptr);
  EXPECT_EQ(getEnvironmentValue("BRASSVANE_TEST_VALUE"), "a b");
  EXPECT_EQ(getEnvironmentValue("BRASSVANE_TEST_EMPTY"), "");
  EXPECT_EQ(getEnvironmentValue("BRASSVANE_TEST_UNSET"), std::nullopt);
}

// The kind is not always the directory name: "log" gives logs/, and the two longer log kinds give
// directories below it. A base with or without its final slash gives the same path.
TEST_F(SettingsTest, DirectoryForKindFollowsTheBase) {
  std::string home = dir_.file("home");
  fs::create_directory(home);
  ScopedEnv home_env("HOME", home.c_str());
  struct Row {
    const char* base;  // nullptr: BRASSVANE_DIRECTORY unset.
    std::string kind;
    std::string expected;
  } rows[] = {
      {"data", "state", "data/state/"},
      {"data/", "state", "data/state/"},
      {"data", "log", "data/logs/"},
      {"data", "sqlite3 log", "data/logs/raw/"},
      {"data", "detailed log", "data/logs/detailed/"},
      {nullptr, "state", home + "/.brassvane/state/"},
      {nullptr, "sqlite3 log", home + "/.brassvane/logs/raw/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base ? row.base : "(unset)") + " / " + row.kind);
    ScopedEnv base("BRASSVANE_DIRECTORY", row.base);
    EXPECT_EQ(directoryForKind(row.kind), row.expected);
    EXPECT_TRUE(fs::is_directory(row.expected));
    // A directory removed while the program runs comes back on the next call.
    fs::remove_all(row.expected);
    EXPECT_EQ(directoryForKind(row.kind), row.expected);
    EXPECT_TRUE(fs::is_directory(row.expected));
  }
}

TEST_F(SettingsTest, TheBaseIsLookedUpOnEveryCall) {
  {
    ScopedEnv base("BRASSVANE_DIRECTORY", "one");
    EXPECT_EQ(filePathForKind("sqlite3 log", "Vane-3.ascension-log.sqlite3"),
              "one/logs/raw/Vane-3.ascension-log.sqlite3");
  }
  ScopedEnv base("BRASSVANE_DIRECTORY", (dir_.file("two")).c_str());
  EXPECT_EQ(filePathForKind("state", "character-Vane.state.sqlite3"),
            dir_.file("two") + "/state/character-Vane.state.sqlite3");
  EXPECT_TRUE(fs::is_directory(dir_.file("two") + "/state"));
  // Only the directory is made; the file itself is left to the caller.
  EXPECT_FALSE(fs::exists(dir_.file("two") + "/state/character-Vane.state.sqlite3"));
}

TEST_F(SettingsTest, EmptyBaseIsTheRootDirectory) {
  ScopedEnv base("BRASSVANE_DIRECTORY", "");
  // Remembered so that the test removes /state only if it was not there before.
  bool existed = fs::exists("/state");
  if (access("/", W_OK) == 0) {
    EXPECT_EQ(directoryForKind("state"), "/state/");
    EXPECT_TRUE(fs::is_directory("/state"));
    if (!existed) fs::remove("/state");
  } else {
    // Not allowed to create it: the file-system failure comes through.
    if (!existed) {
      // With /state already present nothing need be created, so a failure is expected only when it
      // was missing.
      EXPECT_THROW(directoryForKind("state"), std::runtime_error);
    }
  }
}

TEST_F(SettingsTest, Failures) {
  ScopedEnv base("BRASSVANE_DIRECTORY", "data");
  try {
    // "logs" is the directory's name, while the valid kind is "log".
    directoryForKind("logs");
    ADD_FAILURE() << "no failure for an invalid kind";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid directory path type: logs");
  }
  EXPECT_FALSE(fs::exists("data")) << "nothing is created for an invalid kind";
  EXPECT_THROW(filePathForKind("", "x"), InternalError);

  // A file where the directory should be.
  std::FILE* f = std::fopen("blocked", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The base is now a regular file, so no directory can be created below it.
  ScopedEnv blocked("BRASSVANE_DIRECTORY", "blocked");
  EXPECT_THROW(directoryForKind("state"), std::runtime_error);

  ScopedEnv unset("BRASSVANE_DIRECTORY", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  // With both variables unset there is nothing to build a base from.
  EXPECT_THROW(directoryForKind("state"), std::runtime_error);
}

}  // namespace
}  // namespace brassvane
