#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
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

// Each row sets one variable over settings that all pass; the check refuses
// exactly the values that cannot work, naming the variable.
TEST_F(SettingsTest, CheckSettingsRefusesWhatCannotWork) {
  ScopedEnv base("BRASSVANE_DIRECTORY", "base");
  ScopedEnv server("BRASSVANE_SERVER", nullptr);
  ScopedEnv proxy("BRASSVANE_USE_PROXY_SERVER", nullptr);
  ScopedEnv pause("BRASSVANE_COMPRESSION_PAUSE_MS", nullptr);
  ScopedEnv login("BRASSVANE_TEST_HTTPS_LOGIN_PORT", nullptr);
  ScopedEnv key("BRASSVANE_TEST_SHUTDOWN_KEY_FD", nullptr);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string pipe_fd = std::to_string(pipe_fds[1]);
  struct Row {
    const char* variable;
    std::string value;
    bool refused;
  } rows[] = {
      {"BRASSVANE_SERVER", "http://www.qelmarch.com/", false},
      {"BRASSVANE_SERVER", "https://127.0.0.1:8443/game/", false},
      {"BRASSVANE_SERVER", "http://localhost", false},
      {"BRASSVANE_SERVER", "ftp://127.0.0.1:1/", true},
      {"BRASSVANE_SERVER", "www.qelmarch.com", true},
      {"BRASSVANE_SERVER", "/game/", true},
      {"BRASSVANE_SERVER", "http:///game/", true},
      {"BRASSVANE_SERVER", "http:game", true},
      {"BRASSVANE_SERVER", "http://h:0/", true},
      {"BRASSVANE_SERVER", "http://h:65536/", true},
      {"BRASSVANE_SERVER", "HTTPS://h/", false},
      {"BRASSVANE_SERVER", "", true},
      {"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1", false},
      {"BRASSVANE_USE_PROXY_SERVER", "proxy.test:3128", false},
      {"BRASSVANE_USE_PROXY_SERVER", "", true},
      {"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:", false},
      {"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:0", true},
      {"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:65536", true},
      {"BRASSVANE_USE_PROXY_SERVER", "http://127.0.0.1:3128", true},
      {"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:3128/path", false},
      {"BRASSVANE_USE_PROXY_SERVER", "user@proxy.test:3128", false},
      {"BRASSVANE_USE_PROXY_SERVER", "@:3128", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "0", false},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "60000", false},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "60001", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "abc", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "-1", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", " 5", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "5ms", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "", true},
      {"BRASSVANE_COMPRESSION_PAUSE_MS", "99999999999999999999999", true},
      {"BRASSVANE_TEST_HTTPS_LOGIN_PORT", "4433", false},
      {"BRASSVANE_TEST_HTTPS_LOGIN_PORT", "0", true},
      {"BRASSVANE_TEST_HTTPS_LOGIN_PORT", "65536", true},
      {"BRASSVANE_TEST_SHUTDOWN_KEY_FD", pipe_fd, false},
      {"BRASSVANE_TEST_SHUTDOWN_KEY_FD", "99999", true},
      {"BRASSVANE_TEST_SHUTDOWN_KEY_FD", "2", true},
      {"BRASSVANE_TEST_SHUTDOWN_KEY_FD", "2147483648", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
    ScopedEnv set(row.variable, row.value.c_str());
    try {
      checkSettings();
      EXPECT_FALSE(row.refused) << "accepted";
    } catch (const UserError& e) {
      EXPECT_TRUE(row.refused) << e.message();
      EXPECT_EQ(e.message().rfind(std::string(row.variable) + " must be ", 0), 0u) << e.message();
    }
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // A refusal never shows a password of the address.
  const std::pair<const char*, const char*> with_passwords[] = {
      {"BRASSVANE_SERVER", "ftp://user:s3cret@host/"},
      {"BRASSVANE_USE_PROXY_SERVER", "user:s3cret@host:99999"},
  };
  for (const auto& [variable, value] : with_passwords) {
    SCOPED_TRACE(variable);
    ScopedEnv set(variable, value);
    try {
      checkSettings();
      ADD_FAILURE() << "accepted";
    } catch (const UserError& e) {
      EXPECT_EQ(e.message().find("s3cret"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("user:...@"), std::string::npos) << e.message();
    }
  }
}

TEST_F(SettingsTest, CheckSettingsMakesTheFoldersAndLeavesNothingElse) {
  ScopedEnv base("BRASSVANE_DIRECTORY", "base");
  checkSettings();
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator("base")) {
    made.push_back(entry.path().string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"base/logs", "base/state"}));

  // A base under a regular file cannot be made.
  std::ofstream("plain") << "x";
  ScopedEnv blocked("BRASSVANE_DIRECTORY", "plain/base");
  try {
    checkSettings();
    ADD_FAILURE() << "a base under a regular file is accepted";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(),
              "BRASSVANE_DIRECTORY must be a folder in which the state/ and logs/ folders can be "
              "made and written; createDirectory: plain/base/state/: Not a directory");
  }
}

}  // namespace
}  // namespace brassvane
